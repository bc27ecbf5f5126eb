#pragma once
// The menu's storage block: the gauge bound to the shared figures, fetched again once each
// time the block is shown (each opening of the panel while signed in). Failures other than the
// expected ones are shown, one alert at a time; the figures on screen then stay as they were.

#include <QtWidgets/QWidget>

#include "Feature/SpaceUsage/SpaceUsageViewModel.h"
#include "TesselDesign/SpaceUsageView.h"

namespace tessel {

class MenuSpaceUsageView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 86;

    explicit MenuSpaceUsageView(SpaceUsageViewModel& viewModel, QWidget* parent = nullptr);

    design::SpaceUsageView& spaceUsageView() { return *view_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showFigures();

    SpaceUsageViewModel& viewModel_;
    design::SpaceUsageView* view_;
};

}  // namespace tessel
