#include "Domain/Partner/Partner.h"

namespace tessel {

// The tree's coders are instantiated here once, rather than in every reader of the document.
Partner Partner::decode(std::string_view body) {
    return coding::decodeData<Partner>(body);
}

std::string Partner::encode(const Partner& partner) {
    return coding::encodeData(partner);
}

}  // namespace tessel
