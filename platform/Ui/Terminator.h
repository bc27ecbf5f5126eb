#pragma once
// Ends the application: its event loop returns and the process exits normally.

namespace platform::ui {

class Terminator {
public:
    virtual ~Terminator() = default;
    // Returns at once; the application ends once control is back in its event loop.
    virtual void terminate() = 0;
};

}  // namespace platform::ui
