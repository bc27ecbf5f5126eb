/*
 * Declares one constant per picture, pairing the module's shared bundle with the resource name to
 * look up in it. Code elsewhere refers to a picture through its constant, so a mistyped constant
 * fails to compile, while the quoted name is not checked by the compiler.
 */
#pragma once
// The images of the Lumora edition, by name.

#include "TesselDesign/ImageAsset.h"

namespace tessel::DesignLumora {

// The module's resource folder, ":/DesignLumora_DesignLumora".
const design::ResourceBundle& bundle();

namespace Assets {
// Being inline, each constant is one object across all the sources that include this header. They
// are initialised at program start, and calling bundle() there builds the bundle before its
// address is taken.
inline const design::ImageAsset bg_import_01{&bundle(), "bg_import_01"};
inline const design::ImageAsset bg_install{&bundle(), "bg_install"};
inline const design::ImageAsset bg_login_logo{&bundle(), "bg_login_logo"};
inline const design::ImageAsset disconnected{&bundle(), "disconnected"};
inline const design::ImageAsset error{&bundle(), "error"};
inline const design::ImageAsset guided_tour_01{&bundle(), "guided_tour_01"};
inline const design::ImageAsset guided_tour_02{&bundle(), "guided_tour_02"};
inline const design::ImageAsset guided_tour_03{&bundle(), "guided_tour_03"};
inline const design::ImageAsset icon_account{&bundle(), "icon_account"};
inline const design::ImageAsset icon_general{&bundle(), "icon_general"};
inline const design::ImageAsset pause{&bundle(), "pause"};
inline const design::ImageAsset pret{&bundle(), "pret"};
inline const design::ImageAsset sync_progress_01{&bundle(), "sync_progress_01"};
inline const design::ImageAsset sync_progress_02{&bundle(), "sync_progress_02"};
inline const design::ImageAsset sync_progress_03{&bundle(), "sync_progress_03"};
inline const design::ImageAsset sync_progress_04{&bundle(), "sync_progress_04"};
inline const design::ImageAsset sync_progress_05{&bundle(), "sync_progress_05"};
inline const design::ImageAsset sync_progress_06{&bundle(), "sync_progress_06"};
inline const design::ImageAsset AppIcon{&bundle(), "AppIcon"};
}  // namespace Assets

}  // namespace tessel::DesignLumora
