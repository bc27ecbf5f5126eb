#pragma once
// Calls a hook when a window appears and when it goes away (hidden, closed or destroyed), once
// each way. Minimising or the desktop hiding the window is not going away: only the
// application's own show and hide count, as the task-bar policy wants.

#include <QtCore/QObject>
#include <functional>

class QWidget;

namespace tessel {

class AppearHooks final : public QObject {
    Q_OBJECT
public:
    // Owned by `window`; `hook` gets true when it appears and false when it goes away.
    AppearHooks(QWidget* window, std::function<void(bool)> hook);
    ~AppearHooks() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set(bool shown);

    std::function<void(bool)> hook_;
    bool shown_ = false;
};

}  // namespace tessel
