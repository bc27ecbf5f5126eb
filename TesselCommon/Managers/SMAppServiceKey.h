#pragma once
// The registration of the main application's login item: its autostart entry, named after the
// installed edition's identifier and pointing at the installed `lumora` program.

#include <memory>

#include "LoginItems/AppService.h"

namespace tessel {

struct SMAppServiceKey {
    using Value = platform::loginitems::AppService;
    static std::shared_ptr<Value> liveValue();
};

}  // namespace tessel
