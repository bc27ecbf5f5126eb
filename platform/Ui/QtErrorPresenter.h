#pragma once
// Errors in a modal warning box titled with the application's display name.

#include "Ui/ErrorPresenter.h"

namespace platform::ui {

class QtErrorPresenter final : public ErrorPresenter {
public:
    void presentError(const std::string& message, const std::string& informativeText = {}) override;
};

}  // namespace platform::ui
