#pragma once
// Conversions between the host's item form and the extension's own records: a stored LocalItem
// as the item the host receives, and the host's item as the bookkeeping and the cache read it.

#include "Data/LocalItem/LocalItem.h"
#include "Domain/OperationHistory/OperationItem.h"
#include "FileProvider/FileProviderItem.h"

namespace tessel {

// Answers every property a LocalItem has (identifiers read the stored root configuration).
platform::fileprovider::FileProviderItem fileProviderItem(const LocalItem& item);

// What the bookkeeping reads of a host item.
SystemItem systemItem(const platform::fileprovider::FileProviderItem& item);

// The dates a host item answers, for a record built after a local change.
SystemItemDates systemItemDates(const platform::fileprovider::FileProviderItem& item);

}  // namespace tessel
