#pragma once
// Opens through QDesktopServices, which hands the address or folder to the desktop's opener
// (the portal, or xdg-open with the URL as its one argument).

#include "Ui/URLOpener.h"

namespace platform::ui {

class QtURLOpener final : public URLOpener {
public:
    bool openURL(const std::string& url) override;
    bool openFolder(const std::filesystem::path& folder) override;
};

}  // namespace platform::ui
