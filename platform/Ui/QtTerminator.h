#pragma once
// Ends the application by leaving the Qt event loop.

#include "Ui/Terminator.h"

namespace platform::ui {

class QtTerminator final : public Terminator {
public:
    void terminate() override;
};

}  // namespace platform::ui
