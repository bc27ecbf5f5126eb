// Feeds arbitrary bytes to every payload decoder. The first byte picks the decoder ('a' the first
// of the table, 'b' the second, ...), the rest is the JSON text. A decoder may refuse the input
// only with a DecodingError; whatever it accepts must encode, and that text must decode and encode
// to itself again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Domain/Account.h"
#include "Domain/AccountModificationChange.h"
#include "Domain/ConflictVersion.h"
#include "Domain/CreateFolderBody.h"
#include "Domain/Item.h"
#include "Domain/ItemInformationsDecodable.h"
#include "Domain/ItemTransformation.h"
#include "Domain/MoveItemBody.h"
#include "Domain/OAuthTokenDTO.h"
#include "Domain/RootConfiguration.h"
#include "Domain/SearchResult.h"
#include "Domain/Version.h"

namespace {

using namespace tessel;

// What each accepted value is further asked, beyond the round trip.
template <class T>
void exercise(const T&) {}

void exercise(const Item& item) {
    (void)item.metadataVersion();
    (void)item.contentVersion();
}

void exercise(const RootConfiguration& configuration) {
    (void)configuration.getSizeLimit(configuration.rootItem.name);
    if (configuration.fileSizeLimits && configuration.fileSizeLimits->byType) {
        for (const auto& entry : *configuration.fileSizeLimits->byType) {
            if (entry.typeName) (void)configuration.getSizeLimit(*entry.typeName);
        }
    }
}

void exercise(const Account& account) {
    (void)account.fullname();
}

// `Encodes` is false for the records that are only ever decoded.
template <class T, bool Encodes = true>
void roundTrip(std::string_view json) {
    T value;
    try {
        value = coding::decodeData<T>(json);
    } catch (const coding::DecodingError&) {
        return;
    }
    exercise(value);
    if constexpr (Encodes) {
        // What was written must read back and write the very same text again.
        const std::string encoded = coding::encodeData(value);
        if (coding::encodeData(coding::decodeData<T>(encoded)) != encoded) std::abort();
    }
}

void base64(std::string_view text) {
    const auto bytes = coding::base64Decode(text);
    if (!bytes) return;
    const auto again = coding::base64Decode(coding::base64Encode(*bytes));
    if (!again || *again != *bytes) std::abort();
}

using Decoder = void (*)(std::string_view);

// Append new payload types at the end: the seeds of the corpus name decoders by position.
const Decoder kDecoders[] = {
    &roundTrip<Item>,
    &roundTrip<std::vector<AccountModificationChange>>,
    &roundTrip<CreateFolderBody>,
    &roundTrip<MoveItemBody>,
    &roundTrip<SearchResult>,
    &roundTrip<Version>,
    &roundTrip<ConflictVersion>,
    &roundTrip<OAuthTokenDTO>,
    &roundTrip<ItemInformationsDecodable, false>,
    &roundTrip<ItemTransformation>,
    &roundTrip<RootConfiguration>,
    &roundTrip<Account>,
    &base64,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t index = static_cast<std::size_t>(data[0] - 'a');
    if (data[0] < 'a' || index >= std::size(kDecoders)) return 0;
    kDecoders[index](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
