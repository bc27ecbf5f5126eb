#pragma once
// Follows the Alt key (the desktop's Option key) while the application receives key events,
// so the panel can show its hidden log-folder row while Alt is held.

#include <QtCore/QObject>

namespace tessel {

class ModifierKeyObserver : public QObject {
    Q_OBJECT
public:
    // Watches the key events of `watched` and of everything inside it.
    explicit ModifierKeyObserver(QObject* watched, QObject* parent = nullptr);

    bool isOptionKeyPressed() const { return isOptionKeyPressed_; }

signals:
    void isOptionKeyPressedChanged(bool pressed);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setPressed(bool pressed);

    bool isOptionKeyPressed_ = false;
};

}  // namespace tessel
