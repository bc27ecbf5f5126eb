#pragma once
// The menu row that empties the service's bin after a blocking confirmation, then fetches the
// storage figures again.

#include "Feature/SpaceUsage/SpaceUsageViewModel.h"
#include "TesselDesign/LeadingAlignedButton.h"

namespace tessel {

class MenuEmptyBinButton : public design::LeadingAlignedButton {
    Q_OBJECT
public:
    explicit MenuEmptyBinButton(SpaceUsageViewModel& viewModel, QWidget* parent = nullptr);

    // The row's action (the panel calls it on a click, once it has stepped aside): nothing is
    // sent unless the user confirms with the first button.
    void emptyBin();

private:
    SpaceUsageViewModel& viewModel_;
};

}  // namespace tessel
