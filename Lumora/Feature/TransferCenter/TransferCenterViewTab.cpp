/*
 * Maps each tab to its label key; a value outside the enumeration gets the operations label.
 */
#include "Feature/TransferCenter/TransferCenterViewTab.h"

namespace tessel {

std::string_view labelKey(TransferCenterViewTab tab) {
    switch (tab) {
        case TransferCenterViewTab::operationHistory:
            return "All my operations";
        case TransferCenterViewTab::unsyncedFiles:
            return "Unsynchronized files";
    }
    return "All my operations";
}

}  // namespace tessel
