#pragma once
// The menu row that asks the sync extension for a full synchronisation, after a blocking
// confirmation. It keeps its last request: confirming again cancels it before starting the next,
// so only the newest request can still report a failure.

#include <memory>

#include "Feature/Sync/ForcedSyncButtonModel.h"
#include "Presentation/AsyncTask.h"
#include "TesselDesign/LeadingAlignedButton.h"

namespace tessel {

class ForcedSyncButton : public design::LeadingAlignedButton {
    Q_OBJECT
public:
    explicit ForcedSyncButton(QWidget* parent = nullptr);

    // The row's action (the panel calls it on a click, once it has stepped aside).
    void forceSync();

    const std::shared_ptr<AsyncTask>& task() const { return task_; }

private:
    ForcedSyncButtonModel viewModel_;
    std::shared_ptr<AsyncTask> task_;
};

}  // namespace tessel
