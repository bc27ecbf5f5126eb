#pragma once
// The automatic-update checkbox, bound to the settings' copy of the updater's setting: every
// change of that copy, from the user or from the tab re-reading the updater, is written back to
// the updater.

#include <QtWidgets/QWidget>

#include "Feature/Update/AppUpdateViewModel.h"

class QCheckBox;

namespace tessel {

class AppAutoUpdateView : public QWidget {
    Q_OBJECT
public:
    // `viewModel` is the tab's and outlives the row.
    explicit AppAutoUpdateView(AppUpdateViewModel& viewModel, QWidget* parent = nullptr);

    QCheckBox* checkBox() const { return checkBox_; }

private:
    void valueChanged(bool value);

    AppUpdateViewModel& viewModel_;
    QCheckBox* checkBox_;
    bool value_;  // the last value seen, so only changes reach the updater
};

}  // namespace tessel
