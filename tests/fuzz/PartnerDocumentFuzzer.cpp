// Feeds arbitrary bytes to the partner configuration decoder. It may refuse the input only with a
// DecodingError; a document it accepts must encode, and its encoding must decode and encode again
// to the very same text (the records declare no equality, so the canonical text stands for it).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Domain/Partner/Partner.h"

namespace {

using namespace tessel;

void readAddresses(const Partner& partner) {
    if (!partner.config || !partner.config->urls) return;
    for (const auto& entry : {partner.config->urls->support, partner.config->urls->upgrade}) {
        if (entry) (void)preferredText(*entry);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Partner partner;
    try {
        partner = Partner::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const coding::DecodingError&) {
        return 0;
    }
    readAddresses(partner);
    const std::string encoded = Partner::encode(partner);
    if (Partner::encode(Partner::decode(encoded)) != encoded) std::abort();
    return 0;
}
