#include "FileProvider/DBusDomainHosts.h"

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "FileProvider/DomainHostProtocol.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/DirectoryHandle.h"
#include "Foundation/Error.h"
#include "Foundation/FileManager.h"
#include "Foundation/ProcessInfo.h"
#include "Ipc/SessionBus.h"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
// How long a removal waits for the host to end once it agreed to.
constexpr auto kStopTimeout = std::chrono::seconds(30);

foundation::Error ipcError(const std::string& what, const sdbus::Error& e) {
    return foundation::Error(ipc::kIpcErrorDomain, 1, what + ": " + e.getName() + ": " + e.getMessage(),
                             nullptr, {{"DBusErrorName", e.getName()}});
}

// The host is not running and the bus could not start it.
bool isUnreachable(const sdbus::Error& e) {
    const auto& name = e.getName();
    return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0;
}

std::unique_ptr<sdbus::IConnection> connect() {
    try {
        return sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        throw ipcError("Cannot connect to the session bus", e);
    }
}

std::unique_ptr<sdbus::IProxy> busDaemon(sdbus::IConnection& connection) {
    return sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
}

bool nameHasOwner(sdbus::IConnection& connection, const std::string& name) {
    bool owned = false;
    busDaemon(connection)
        ->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    return owned;
}

// Follows whether a name has an owner, from its creation on: a change that comes while the
// caller does something else on the connection is kept for waitUntilFree().
class OwnerWatch {
public:
    OwnerWatch(sdbus::IConnection& connection, std::string name)
        : connection_(connection), name_(std::move(name)) {
        proxy_ = busDaemon(connection);
        proxy_->uponSignal("NameOwnerChanged")
            .onInterface("org.freedesktop.DBus")
            .call([this](const std::string& changed, const std::string&, const std::string& newOwner) {
                if (changed != name_) return;
                std::lock_guard lock(mutex_);
                free_ = newOwner.empty();
                changed_.notify_all();
            });
        proxy_->finishRegistration();
    }

    // False when the name still had an owner at the deadline.
    bool waitUntilFree(std::chrono::seconds timeout) {
        try {
            // Asked before the loop runs; a change after the answer waits in the connection.
            if (!nameHasOwner(connection_, name_)) return true;
        } catch (const sdbus::Error&) {
            return true;  // the bus went away: no host is left on it
        }
        connection_.enterEventLoopAsync();
        bool free = false;
        {
            std::unique_lock lock(mutex_);
            free = changed_.wait_for(lock, timeout, [this] { return free_; });
        }
        connection_.leaveEventLoop();
        return free;
    }

private:
    sdbus::IConnection& connection_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool free_ = false;
    // Last, so it goes first: its handler uses the members above.
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// The process that owns `name`, held by a descriptor so that its end can be waited for (a
// process id alone may name another process by then). Invalid when the bus cannot tell.
UniqueFd ownerProcess(sdbus::IConnection& connection, const std::string& name) {
    try {
        std::uint32_t pid = 0;
        busDaemon(connection)
            ->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(kCallTimeout)
            .withArguments(name)
            .storeResultsTo(pid);
        // Through syscall(): the C library's wrapper is declared without C linkage in this
        // release's header.
        if (pid > 0) return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    } catch (const sdbus::Error&) {
    }
    return UniqueFd();
}

// Waits until the process ends, or `timeout` has passed.
void waitForEnd(const UniqueFd& process, std::chrono::milliseconds timeout) {
    if (!process.valid()) return;
    pollfd ended{process.get(), POLLIN, 0};
    while (::poll(&ended, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
    }
}

// The bus reads activation files at start; a reload makes it see the ones written since.
void reloadBusConfiguration(sdbus::IConnection& connection) {
    try {
        busDaemon(connection)->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
    } catch (const sdbus::Error&) {
        // A bus that refuses still finds new files when it next looks for an unknown name.
    }
}

// One argument of an activation file's Exec line, quoted so spaces and quotes in paths stay in it.
std::string quoted(const std::string& argument) {
    std::string result = "'";
    for (char c : argument) result += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// Starts the host with no tie to this process: it outlives the caller and is never a zombie of it.
void spawnDetached(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::vector<std::string> copy = arguments;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0)
        throw foundation::Error(foundation::kPosixErrorDomain, errno, "Cannot start the domain host");
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

class DBusServiceConnection final : public ServiceConnection {
public:
    DBusServiceConnection(std::string busName) : busName_(std::move(busName)) {}

    void setRemoteObjectInterface(const std::string& interfaceName) override { interface_ = interfaceName; }

    void resume() override {
        connection_ = connect();
        proxy_ = sdbus::createProxy(*connection_, busName_, hostprotocol::kServiceObjectPath);
    }

    bool remoteObjectAdoptsInterface() override {
        std::string xml;
        try {
            proxy_->callMethod("Introspect")
                .onInterface("org.freedesktop.DBus.Introspectable")
                .withTimeout(kCallTimeout)
                .storeResultsTo(xml);
        } catch (const sdbus::Error& e) {
            throw ipcError("Cannot reach the service of " + busName_, e);
        }
        return xml.find("<interface name=\"" + interface_ + "\"") != std::string::npos;
    }

    void sendOneWay(const std::string& member, bool argument) override {
        try {
            // The call waits for the host's empty answer: a message still queued when the
            // connection closes could otherwise be lost, and the caller closes it at once.
            proxy_->callMethod(member)
                .onInterface(interface_)
                .withTimeout(kCallTimeout)
                .withArguments(argument);
        } catch (const sdbus::Error& e) {
            throw ipcError("Cannot send " + member + " to " + busName_, e);
        }
    }

    void invalidate() override {
        proxy_.reset();
        // Closing flushes what is queued, so the one-way message is on the bus before we go.
        connection_.reset();
    }

private:
    std::string busName_;
    std::string interface_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

class DBusService final : public Service {
public:
    DBusService(std::string busName, std::string name)
        : busName_(std::move(busName)), name_(std::move(name)) {}
    const std::string& name() const override { return name_; }
    std::shared_ptr<ServiceConnection> getFileProviderConnection() override {
        return std::make_shared<DBusServiceConnection>(busName_);
    }

private:
    std::string busName_;
    std::string name_;
};

}  // namespace

bool isValidBusName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
    bool hasDot = false;
    char previous = '.';
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
        if (c == '.') {
            if (previous == '.') return false;
            hasDot = true;
        } else if (previous == '.' && c >= '0' && c <= '9') {
            return false;
        }
        previous = c;
    }
    return hasDot;
}

DBusDomainHosts::DBusDomainHosts(Configuration configuration) : configuration_(std::move(configuration)) {}

fs::path DBusDomainHosts::defaultHostExecutable() {
    auto self = foundation::executablePath();
    return (self ? self->parent_path() : fs::path("/usr/bin")) / "lumora-extension";
}

std::shared_ptr<ServiceConnection> DBusDomainHosts::connectionForTesting(const std::string& busName) {
    return std::make_shared<DBusServiceConnection>(busName);
}

fs::path DBusDomainHosts::activationFile(const std::string& domainIdentifier) const {
    return configuration_.activationFolder / (domainIdentifier + ".service");
}

void DBusDomainHosts::start(const DomainRecord& record) {
    const auto& identifier = record.domain.identifier;
    if (!isValidBusName(identifier))
        throw foundation::Error(foundation::kCocoaErrorDomain, 4,
                                "Not a usable domain identifier: " + identifier);
    std::error_code error;
    fs::create_directories(configuration_.activationFolder, error);
    if (error) throw foundation::fileReadError(configuration_.activationFolder, error.value());
    std::vector<std::string> arguments{configuration_.hostExecutable.string(), "--domain", identifier,
                                       "--root", record.rootFolder.string()};
    arguments.insert(arguments.end(), configuration_.extraArguments.begin(),
                     configuration_.extraArguments.end());
    std::string exec;
    for (const auto& argument : arguments) {
        if (!exec.empty()) exec += ' ';
        exec += quoted(argument);
    }
    auto file = activationFile(identifier);
    auto temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "[D-BUS Service]\nName=" << identifier << "\nExec=" << exec << "\n";
        if (!out.flush()) throw foundation::fileReadError(temporary, errno);
    }
    fs::rename(temporary, file, error);
    if (error) throw foundation::fileReadError(file, error.value());

    auto connection = connect();
    reloadBusConfiguration(*connection);
    try {
        std::uint32_t result = 0;
        busDaemon(*connection)
            ->callMethod("StartServiceByName")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(kCallTimeout)
            .withArguments(identifier, std::uint32_t{0})
            .storeResultsTo(result);
    } catch (const sdbus::Error&) {
        // A bus without activation: start the host ourselves; it takes its name when it is up.
        spawnDetached(arguments);
    }
}

void DBusDomainHosts::stop(const std::string& domainIdentifier) {
    if (!isValidBusName(domainIdentifier)) return;
    std::error_code ignored;
    // The file goes first, so the call below cannot start a host that is not running.
    fs::remove(activationFile(domainIdentifier), ignored);
    auto connection = connect();
    reloadBusConfiguration(*connection);
    // Watched before the host is asked to quit, so its leaving cannot be missed.
    OwnerWatch owner(*connection, domainIdentifier);
    UniqueFd process;
    try {
        if (!nameHasOwner(*connection, domainIdentifier)) return;
        process = ownerProcess(*connection, domainIdentifier);
        sdbus::createProxy(*connection, domainIdentifier, hostprotocol::kManagerObjectPath)
            ->callMethod(hostprotocol::kQuit)
            .onInterface(hostprotocol::kManagerInterface)
            .withTimeout(kCallTimeout);
    } catch (const sdbus::Error& e) {
        // A host that left the bus while answering has done what was asked.
        if (isUnreachable(e)) return;
        try {
            if (!nameHasOwner(*connection, domainIdentifier)) return;
        } catch (const sdbus::Error&) {
        }
        throw ipcError("Cannot stop the host of " + domainIdentifier, e);
    }
    // The host answers at once, then ends its transfers, closes its state and leaves the bus;
    // its process may still write to the domain's folders while it ends (its extension's files
    // in the temporary folder), so what it kept goes once the process has ended. A host that
    // takes longer is left to end on its own; its next start (if any) finds the domain gone.
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    if (owner.waitUntilFree(kStopTimeout))
        waitForEnd(process, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(deadline - std::chrono::steady_clock::now(),
                                         std::chrono::steady_clock::duration::zero())));
}

namespace {

// One call on the manager object of a domain's host. An unreachable host is the File Provider's
// provider-not-found error (with the bus error underneath); any other refusal an Ipc error.
template <class... Args>
void callHost(const std::string& domainIdentifier, const char* member, const std::string& failure,
              const Args&... arguments) {
    if (!isValidBusName(domainIdentifier)) throw fileProviderError(FileProviderErrorCode::providerNotFound);
    auto connection = connect();
    try {
        sdbus::createProxy(*connection, domainIdentifier, hostprotocol::kManagerObjectPath)
            ->callMethod(member)
            .onInterface(hostprotocol::kManagerInterface)
            .withTimeout(kCallTimeout)
            .withArguments(arguments...);
    } catch (const sdbus::Error& e) {
        if (isUnreachable(e)) {
            auto underlying =
                std::make_shared<foundation::Error>(ipcError("No host for " + domainIdentifier, e));
            throw foundation::Error(foundation::kFileProviderErrorDomain,
                                    static_cast<std::int64_t>(FileProviderErrorCode::providerNotFound),
                                    "The host of " + domainIdentifier + " cannot be reached.", underlying);
        }
        throw ipcError(failure + domainIdentifier, e);
    }
}

}  // namespace

void DBusDomainHosts::signalEnumerator(const std::string& domainIdentifier, const ItemIdentifier& container) {
    callHost(domainIdentifier, hostprotocol::kSignalEnumerator, "Cannot signal the host of ", container);
}

void DBusDomainHosts::signalErrorResolved(const std::string& domainIdentifier, const std::string& errorDomain,
                                          std::int64_t code) {
    callHost(domainIdentifier, hostprotocol::kSignalErrorResolved,
             "Cannot tell the resolved error to the host of ", errorDomain, code);
}

void DBusDomainHosts::importFolder(const std::string& domainIdentifier, const fs::path& folder) {
    callHost(domainIdentifier, hostprotocol::kImportFolder, "The host refused to import into ",
             folder.string());
}

std::shared_ptr<Service> DBusDomainHosts::service(const std::string& domainIdentifier,
                                                  const std::string& serviceName,
                                                  const ItemIdentifier& itemIdentifier) {
    if (!isValidBusName(domainIdentifier)) return nullptr;
    auto connection = connect();
    std::vector<std::string> names;
    try {
        sdbus::createProxy(*connection, domainIdentifier, hostprotocol::kManagerObjectPath)
            ->callMethod(hostprotocol::kServiceNames)
            .onInterface(hostprotocol::kManagerInterface)
            .withTimeout(kCallTimeout)
            .withArguments(itemIdentifier)
            .storeResultsTo(names);
    } catch (const sdbus::Error& e) {
        if (isUnreachable(e)) return nullptr;
        throw ipcError("Cannot ask the host of " + domainIdentifier + " for its services", e);
    }
    if (std::find(names.begin(), names.end(), serviceName) == names.end()) return nullptr;
    return std::make_shared<DBusService>(domainIdentifier, serviceName);
}

}  // namespace platform::fileprovider
