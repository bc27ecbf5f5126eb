#pragma once
// The launch-at-login checkbox. It acts only when the user clicks it: showing the real state
// afterwards (or when the row appears) changes the box without switching anything, so a state
// the desktop has not applied yet is never undone by the box catching up with it. A failure is
// shown to the user.

#include <QtWidgets/QWidget>

#include "Feature/Settings/LoginItemsViewModel.h"

class QCheckBox;

namespace tessel {

class LoginItemsView : public QWidget {
    Q_OBJECT
public:
    explicit LoginItemsView(QWidget* parent = nullptr);

    LoginItemsViewModel& viewModel() { return *viewModel_; }
    QCheckBox* checkBox() const { return checkBox_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void userClicked(bool checked);

    LoginItemsViewModel* viewModel_;
    QCheckBox* checkBox_;
};

}  // namespace tessel
