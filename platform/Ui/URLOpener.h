#pragma once
// Hands web addresses and local folders to the desktop. Addresses often come from the service
// (support, upgrade and download pages), so only web addresses are let through: any other scheme
// (file:, javascript:, a custom handler) could make the desktop run or open something local.
// Folders go to the desktop's opener as one argument, never through a shell.

#include <filesystem>
#include <string>

namespace platform::ui {

// True for an absolute https address, or http, with a non-empty host and no user credentials.
bool isOpenableWebURL(const std::string& url);

class URLOpener {
public:
    virtual ~URLOpener() = default;
    // False, and nothing opened, when the address is not an openable web address or the desktop
    // refused it.
    virtual bool openURL(const std::string& url) = 0;
    // Opens an existing local folder in the file manager. False when `folder` is not an absolute
    // path of an existing folder, or the desktop refused it.
    virtual bool openFolder(const std::filesystem::path& folder) = 0;
};

}  // namespace platform::ui
