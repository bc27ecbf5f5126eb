#pragma once
// Chooses the record of a stage and an edition.

#include <memory>

#include "Environments/AppEnvironment.h"
#include "Environments/AppEnvironmentType.h"
#include "Environments/AppTarget.h"

namespace tessel {

// A new record of the type named by the pair (for example (production, lumora) gives a
// LumoraProductionAppEnvironment). Total over the twenty pairs; touches nothing else.
std::shared_ptr<AppEnvironment> resolveAppEnvironment(AppEnvironmentType type, AppTarget target);

// The record every executable installs at start: the main edition's production record, pointed
// at another service host when the development settings say so (DevelopmentSettings).
std::shared_ptr<AppEnvironment> processAppEnvironment();

// Installs processAppEnvironment() as the registry's appEnvironment. Each executable calls it
// first in its installation step, before anything reads the registry.
void installAppEnvironment();

}  // namespace tessel
