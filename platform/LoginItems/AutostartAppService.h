#pragma once
// The login item as an XDG autostart entry: "<id>.desktop" in the user's autostart folder, whose
// Exec line starts the installed application. It is enabled when the entry exists and the
// desktop's startup settings have not switched it off; nothing here ever waits for the user's
// approval.

#include <filesystem>
#include <functional>
#include <string>

#include "LoginItems/AppService.h"

namespace platform::loginitems {

class AutostartAppService final : public AppService {
public:
    struct Entry {
        std::string id;  // desktop-file id: letters, digits, '.', '-', '_'
        std::string name;
        std::filesystem::path executable;
        std::filesystem::path folder;  // the autostart folder
    };

    // The entry is resolved on every call, so the application's identity may be installed after
    // this object exists.
    explicit AutostartAppService(std::function<Entry()> entry);

    Status status() const override;
    void registerService() override;
    void unregisterService() override;
    void openSystemSettingsLoginItems() override;

    // "$XDG_CONFIG_HOME/autostart", or "~/.config/autostart" when the variable is unset or relative.
    static std::filesystem::path defaultFolder();
    // The installed executable named `name`: the running program when it bears that name, else the
    // program of that name beside it, else the bare name (found on PATH at login).
    static std::filesystem::path mainExecutable(const std::string& name);

    static std::filesystem::path entryPath(const Entry& entry);
    // False when the entry's text switches it off the way desktops do: "Hidden=true", or
    // "X-GNOME-Autostart-enabled=false", in its [Desktop Entry] group.
    static bool isSwitchedOn(const std::string& text);
    // The text of the desktop entry, with the Exec value quoted as the desktop-entry format asks.
    static std::string entryText(const Entry& entry);

private:
    std::function<Entry()> entry_;
};

}  // namespace platform::loginitems
