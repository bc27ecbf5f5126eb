#pragma once
// The questions the domain service asks before it takes over an earlier sync folder. The shared
// library holds no user-interface code: the application installs a presenter that shows the
// alert modally on its UI thread and answers which button was chosen.

#include <memory>
#include <string>
#include <vector>

namespace tessel {

struct ConfirmationAlert {
    enum class Style : int { warning = 0, informational = 1, critical = 2 };
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttonTitles;  // first: accept, second: decline
    Style style = Style::informational;
};

class ConfirmationPresenter {
public:
    // The modal response of the first button; the second is kFirstButtonResponse + 1.
    static constexpr long kFirstButtonResponse = 1000;

    virtual ~ConfirmationPresenter() = default;
    // Blocks until the user answers.
    virtual long runModal(const ConfirmationAlert& alert) = 0;
};

// A process that shows no alerts (no presenter installed) answers with the second button: an
// earlier folder is never taken over without the user's yes.
struct ConfirmationPresenterKey {
    using Value = ConfirmationPresenter;
    static std::shared_ptr<ConfirmationPresenter> liveValue();
};

}  // namespace tessel
