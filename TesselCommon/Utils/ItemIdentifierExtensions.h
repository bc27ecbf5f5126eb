#pragma once
// Translation of File Provider item identifiers into the service's item ids. The extension names
// every item by the decimal text of its service id; the root stands for the user's root folder,
// whose id comes from the root configuration.

#include <stop_token>
#include <string>

#include "FileProvider/ItemIdentifier.h"

namespace tessel {

// The service id for the identifier, as decimal text:
// - the trash or the working set: throws CommonError::noItem (neither is an item of the service);
// - the root: the stored root configuration's root item id, fetched and stored first when none
//   is stored (a failed fetch throws its error);
// - any other identifier: its own text, which must be a canonical decimal integer ("17", not
//   "017", "+17", "17a" or "../17"); any other text (a temporary identifier of the host's)
//   throws CommonError::noURL: the extension never gave it, it names no service item, and it
//   must never reach a request path.
std::string tesselId(const platform::fileprovider::ItemIdentifier& identifier, std::stop_token stop = {});

// A short text for logs: "<trash>", "<ws:ID>" or "<ws>", "<root:ID>" or "<root>", or the
// identifier itself (control characters escaped). Never fails and never contacts the service.
std::string logTesselId(const platform::fileprovider::ItemIdentifier& identifier);

// True for the decimal text of a non-negative 64-bit integer without sign or leading zeros.
bool isCanonicalDecimalId(const std::string& text);

}  // namespace tessel
