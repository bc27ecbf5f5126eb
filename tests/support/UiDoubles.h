#pragma once
// Doubles of the desktop services view models call, for tests without a display: they record
// what was asked and answer as the test says.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Ui/Confirmer.h"
#include "Ui/ErrorPresenter.h"
#include "Ui/Terminator.h"
#include "Ui/URLOpener.h"
#include "Ui/WindowManager.h"

namespace tessel::testing {

class ErrorPresenterMock final : public platform::ui::ErrorPresenter {
public:
    void presentError(const std::string& message, const std::string& informativeText = {}) override {
        messages.push_back(message);
        informativeTexts.push_back(informativeText);
    }
    std::vector<std::string> messages;
    std::vector<std::string> informativeTexts;
};

class ConfirmerMock final : public platform::ui::Confirmer {
public:
    bool confirm(const platform::ui::Confirmation& confirmation) override {
        asked.push_back(confirmation);
        if (whileOpen) whileOpen();
        return answer;
    }
    bool answer = false;  // true: the first button
    // Runs while the confirmation is open, as the events a modal alert's loop delivers.
    std::function<void()> whileOpen;
    std::vector<platform::ui::Confirmation> asked;
};

// Applies the real opener's rule, so a view model handing over an unsafe address is caught.
class URLOpenerMock final : public platform::ui::URLOpener {
public:
    bool openURL(const std::string& url) override {
        requested.push_back(url);
        if (!platform::ui::isOpenableWebURL(url)) return false;
        opened.push_back(url);
        return true;
    }
    bool openFolder(const std::filesystem::path& folder) override {
        folders.push_back(folder);
        return folder.is_absolute();
    }
    std::vector<std::string> requested;
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> folders;
};

class TerminatorMock final : public platform::ui::Terminator {
public:
    void terminate() override { ++terminations; }
    int terminations = 0;
};

class WindowManagerMock final : public platform::ui::WindowManager {
public:
    void openWindow(const std::string& identifier) override { opened.push_back(identifier); }
    void closeWindow(const std::string& identifier) override { closed.push_back(identifier); }
    bool isWindowOpen(const std::string& identifier) const override {
        return std::count(opened.begin(), opened.end(), identifier) >
               std::count(closed.begin(), closed.end(), identifier);
    }
    std::vector<std::string> opened;
    std::vector<std::string> closed;
};

}  // namespace tessel::testing
