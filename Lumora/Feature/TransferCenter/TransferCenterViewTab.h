#pragma once
// The two tabs of the transfer window, in the order the picker lists them: the operations that
// were synchronised, and the items that failed, wait or are under way.

#include <array>
#include <string_view>

namespace tessel {

enum class TransferCenterViewTab {
    operationHistory,
    unsyncedFiles,
};

inline constexpr std::array<TransferCenterViewTab, 2> kAllTransferCenterViewTabs{
    TransferCenterViewTab::operationHistory, TransferCenterViewTab::unsyncedFiles};

// The tab's label: a catalogue key.
std::string_view labelKey(TransferCenterViewTab tab);

}  // namespace tessel
