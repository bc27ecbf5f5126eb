#pragma once
// A per-domain switch kept in the shared defaults suite: its name inside the domain's flag
// dictionary and the value it has while nothing is stored.

#include <string>

namespace tessel {

struct FeatureFlag {
    std::string name;
    bool defaultIfNotPresent = false;
};

}  // namespace tessel
