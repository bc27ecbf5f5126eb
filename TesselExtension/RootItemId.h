#pragma once
// The root folder's id, needed before any service id becomes a File Provider identifier: without
// it the root's id reads as a folder of its own instead of the root container, and the host then
// places the top level under a folder it does not know. The extension drops the stored root
// configuration at start, so the first request that names items fetches it again.

#include <stop_token>

namespace tessel {

// Fetches and stores the root configuration when none is stored; throws what the fetch throws.
void requireRootItemId(std::stop_token stop = {});

}  // namespace tessel
