#include "LoginItems/AutostartAppService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Foundation/Error.h"

namespace platform::loginitems {
namespace {

namespace fs = std::filesystem;
using foundation::Error;

[[noreturn]] void throwPosix(int code, const std::string& what) {
    throw Error(foundation::kPosixErrorDomain, code, what + ": " + std::strerror(code));
}

bool isValidId(const std::string& id) {
    if (id.empty() || id.front() == '.' || id.size() > 200) return false;
    for (unsigned char c : id) {
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
    }
    return true;
}

// One argument of an Exec line: quoted when it holds a reserved character, with '%' doubled.
// The backslashes of the quoting are doubled once more because the value itself is a string of
// the desktop-entry format, whose reader turns "\\" back into "\".
std::string execArgument(const std::string& arg) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    for (unsigned char c : arg) {
        if (c < 0x20 || c == 0x7f)
            throw Error(foundation::kPosixErrorDomain, EINVAL, "Executable path holds a control character");
    }
    bool quote = arg.find_first_of(reserved) != std::string::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += "\\\\";
            out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        } else {
            out += c;
        }
    }
    if (quote) out += '"';
    return out;
}

// Desktop-entry strings cannot hold line breaks; a name with one would split the entry.
std::string singleLine(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    return out;
}

Error toError(const std::error_code& error, const std::string& what) {
    return Error(foundation::kPosixErrorDomain, error.value(), what + ": " + error.message());
}

// Writes the file beside its final place and renames it there, so a reader (or a crash) never
// sees half an entry.
void writeAtomically(const fs::path& path, const std::string& text) {
    // Appended piece by piece: g++ 12 takes "text" + std::string for an overflow at -O2 (GCC bug
    // 105329).
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string pattern = (path.parent_path() / name).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throwPosix(errno, "Cannot create " + pattern);
    auto fail = [&](const std::string& what) {
        int code = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        throwPosix(code, what);
    };
    if (::fchmod(fd, 0644) != 0) fail("Cannot set the mode of " + pattern);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write " + pattern);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("Cannot flush " + pattern);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(pattern.c_str());
        throwPosix(code, "Cannot close " + pattern);
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(pattern.c_str());
        throwPosix(code, "Cannot rename " + pattern);
    }
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);  // the rename itself survives a power cut
        ::close(dir);
    }
}

}  // namespace

AutostartAppService::AutostartAppService(std::function<Entry()> entry) : entry_(std::move(entry)) {}

fs::path AutostartAppService::defaultFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "autostart";
}

fs::path AutostartAppService::mainExecutable(const std::string& name) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        if (self.filename() == name) return self;
        fs::path sibling = self.parent_path() / name;
        if (::access(sibling.c_str(), X_OK) == 0) return sibling;
    }
    return name;
}

fs::path AutostartAppService::entryPath(const Entry& entry) {
    if (!isValidId(entry.id))
        throw Error(foundation::kPosixErrorDomain, EINVAL, "Invalid login item identifier: " + entry.id);
    return entry.folder / (entry.id + ".desktop");
}

std::string AutostartAppService::entryText(const Entry& entry) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           singleLine(entry.name) +
           "\n"
           "Exec=" +
           execArgument(entry.executable.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartAppService::isSwitchedOn(const std::string& text) {
    // Only the keys of the [Desktop Entry] group count; values are booleans as the desktop
    // reads them ("true"/"false", or "1"/"0").
    std::istringstream lines(text);
    std::string line;
    bool inEntry = false, on = true;
    auto trimmed = [](std::string value) {
        const auto first = value.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        return value.substr(first, value.find_last_not_of(" \t\r") - first + 1);
    };
    while (std::getline(lines, line)) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inEntry || equals == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (key == "Hidden" && (value == "true" || value == "1")) on = false;
        if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0")) on = false;
    }
    return on;
}

Status AutostartAppService::status() const {
    const fs::path path = entryPath(entry_());
    std::error_code error;
    if (!fs::exists(path, error)) return Status::notRegistered;
    // An entry the desktop's startup settings switched off (Hidden, or GNOME's own switch) is
    // there but starts nothing: it reads as not enabled, and enabling writes it afresh.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || !isSwitchedOn(text.str())) return Status::notRegistered;
    return Status::enabled;
}

void AutostartAppService::registerService() {
    Entry entry = entry_();
    fs::path path = entryPath(entry);
    std::error_code error;
    if (status() == Status::enabled)
        throw Error(kLoginItemsErrorDomain, kErrorAlreadyRegistered, "The login item is already registered");
    fs::create_directories(entry.folder, error);
    if (error) throw toError(error, "Cannot create " + entry.folder.string());
    writeAtomically(path, entryText(entry));
}

void AutostartAppService::unregisterService() {
    fs::path path = entryPath(entry_());
    std::error_code error;
    if (!fs::remove(path, error)) {
        if (error) throw toError(error, "Cannot remove " + path.string());
        throw Error(kLoginItemsErrorDomain, kErrorJobNotFound, "The login item is not registered");
    }
}

void AutostartAppService::openSystemSettingsLoginItems() {
    // An autostart entry never waits for approval (status() is never requiresApproval), so there
    // is no settings page to show.
}

}  // namespace platform::loginitems
