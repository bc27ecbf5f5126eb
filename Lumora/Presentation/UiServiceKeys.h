#pragma once
// The desktop services' registrations live with the sign-in views, the lowest module that shows
// anything; the application's code keeps reaching them here.

#include "TesselAuth/UiServiceKeys.h"
