#pragma once
// Confirmations in a modal message box: the first button is the default (Return), the second
// the escape button.

#include "Ui/Confirmer.h"

namespace platform::ui {

class QtConfirmer final : public Confirmer {
public:
    bool confirm(const Confirmation& confirmation) override;
};

}  // namespace platform::ui
