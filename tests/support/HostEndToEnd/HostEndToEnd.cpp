#include "HostEndToEnd.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace tessel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBusDaemon = "org.freedesktop.DBus";
constexpr const char* kKeyring = "org.freedesktop.secrets";

std::unique_ptr<sdbus::IProxy> busDaemon(sdbus::IConnection& connection) {
    return sdbus::createProxy(connection, kBusDaemon, "/org/freedesktop/DBus");
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ends a process this harness started (directly or through the bus): SIGTERM, then SIGKILL when
// it has not ended after `grace`. Waits on the process's descriptor, not by polling its state.
void endProcess(pid_t pid, std::chrono::milliseconds grace) {
    int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) return;  // already gone
    ::kill(pid, SIGTERM);
    pollfd ended{descriptor, POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(grace.count())) <= 0) {
        ::kill(pid, SIGKILL);
        ::poll(&ended, 1, 10000);
    }
    ::close(descriptor);
}

}  // namespace

HostEndToEnd::HostEndToEnd(Options options) : options_(std::move(options)) {
    home_ = folder_.path() / "home";
    dataHome_ = folder_.path() / "data";
    runtime_ = folder_.path() / "run";
    for (const auto& folder : {home_, dataHome_, runtime_, folder_.path() / "state",
                               folder_.path() / "config", folder_.path() / "cache"})
        fs::create_directories(folder);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    itemActionsRecord_ = folder_.path() / "item-actions.log";
    fake_ = std::make_unique<test::FakeService>(options_.fakeArguments);
    busAddress_ = "unix:path=" + (runtime_ / "bus").string();

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        auto name = text.substr(0, equals);
        // Nothing of the outer session: its bus, its keyring, its development settings.
        if (name.starts_with("DBUS_") || name.starts_with("GNOME_KEYRING") || name == "SSH_AUTH_SOCK" ||
            name.starts_with("TESSEL_"))
            continue;
        variables[name] = text.substr(equals + 1);
    }
    variables["HOME"] = home_.string();
    variables["XDG_DATA_HOME"] = dataHome_.string();
    variables["XDG_STATE_HOME"] = (folder_.path() / "state").string();
    variables["XDG_CONFIG_HOME"] = (folder_.path() / "config").string();
    variables["XDG_CACHE_HOME"] = (folder_.path() / "cache").string();
    variables["XDG_RUNTIME_DIR"] = runtime_.string();
    variables["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
    variables["TESSEL_SERVICE_HOST"] = fake_->host() + ":" + std::to_string(fake_->port());
    variables["TESSEL_CA_FILE"] = fake_->caPath();
    variables["TESSEL_ITEM_ACTIONS_RECORD"] = itemActionsRecord_.string();
    variables["TESSEL_ITEM_ACTIONS_STATUS"] = std::to_string(options_.itemActionsStatus);
    auto path = variables.find("PATH");
    variables["PATH"] = itemActionsStub().parent_path().string() +
                        (path == variables.end() ? std::string(":/usr/bin:/bin") : ":" + path->second);
    for (const auto& [name, value] : variables) environment_.push_back(name + "=" + value);

    startBus();
    startKeyring();
}

HostEndToEnd::~HostEndToEnd() {
    // After killBus() the programs of the bus ended with it; a connection attempt to the dead bus
    // would only leak the library's half-made connection.
    if (bus_) {
        try {
            stopBusClients();
        } catch (const std::exception&) {
            // The bus is gone already: nothing on it to stop.
        }
    }
    if (bus_) {
        bus_->sendSignal(SIGTERM);
        bus_->wait();
    }
}

fs::path HostEndToEnd::executable(const std::string& name) {
    return fs::path(TESSEL_EXECUTABLES_FOLDER) / name;
}

fs::path HostEndToEnd::itemActionsStub() {
    return fs::path(TESSEL_ITEM_ACTIONS_STUB_FOLDER) / "lumora-item-actions";
}

std::unique_ptr<ChildProcess> HostEndToEnd::start(const fs::path& program,
                                                  const std::vector<std::string>& arguments,
                                                  std::optional<fs::path> errorFile) const {
    ChildOptions options;
    options.environment = environment_;
    if (errorFile) options.standardErrorFile = errorFile->string();
    return std::make_unique<ChildProcess>(program.string(), arguments, options);
}

namespace {

// Whether this process may take capabilities out of its children's bounding set (CAP_SETPCAP in
// its effective set), and has one to take (a process without CAP_DAC_OVERRIDE meets file modes
// anyway).
bool mayDropCapabilities() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("CapEff:")) continue;
        const auto effective = std::stoull(line.substr(7), nullptr, 16);
        constexpr unsigned long long kDacOverride = 1ull << 1;
        constexpr unsigned long long kSetPcap = 1ull << 8;
        return (effective & kSetPcap) && (effective & kDacOverride) && fs::exists("/usr/bin/setpriv");
    }
    return false;
}

}  // namespace

void HostEndToEnd::startBus() {
    // The daemon looks for activation files under this home's XDG_DATA_HOME, and hands its
    // environment (this session's) to every host it starts. Its address comes on a descriptor of
    // its own: the hosts it starts inherit its standard output (here: nothing) and its standard
    // error (a file to read when a test fails).
    const std::string daemon =
        "/usr/bin/dbus-daemon --session --nofork --address=\"$0\" --print-address=3 3>&1 1>/dev/null";
    const bool dropOverride = options_.hostsHonourFileModes && mayDropCapabilities();
    bus_ = start(
        "/bin/sh",
        {"-c",
         std::string("exec ") +
             (dropOverride ? "/usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search " : "") + daemon,
         busAddress_},
        folder_.path() / "bus.err");
    if (!bus_->readLine(30s))
        throw std::runtime_error("the private session bus did not start: " +
                                 readFile(folder_.path() / "bus.err"));
}

void HostEndToEnd::startKeyring() {
    auto keyring = start(fs::path(TESSEL_SOURCE_FOLDER) / "scripts" / "with-keyring",
                         {"printenv", "GNOME_KEYRING_CONTROL"}, folder_.path() / "keyring.err");
    auto control = keyring->readLine(30s);
    keyring->wait();
    if (control && !control->empty()) environment_.push_back("GNOME_KEYRING_CONTROL=" + *control);
    if (!waitForBusName(kKeyring, 30s))
        throw std::runtime_error("no keyring on the private session bus: " +
                                 readFile(folder_.path() / "keyring.err"));
}

void HostEndToEnd::stopBusClients() {
    auto connection = sdbus::createSessionBusConnectionWithAddress(busAddress_);
    std::vector<std::string> names;
    busDaemon(*connection)->callMethod("ListNames").onInterface(kBusDaemon).storeResultsTo(names);
    std::vector<pid_t> hosts;
    std::optional<pid_t> keyring;
    for (const auto& name : names) {
        if (name.starts_with(":") || name == kBusDaemon) continue;
        auto owner = busNameOwner(name);
        if (!owner || *owner == ::getpid()) continue;
        if (name == kKeyring)
            keyring = owner;
        else
            hosts.push_back(*owner);
    }
    // Hosts first: they may still talk to the keyring while they stop.
    for (pid_t host : hosts) endProcess(host, 20s);
    if (keyring) endProcess(*keyring, 10s);
}

std::optional<pid_t> HostEndToEnd::busNameOwner(const std::string& name) const {
    auto connection = sdbus::createSessionBusConnectionWithAddress(busAddress_);
    try {
        std::uint32_t pid = 0;
        busDaemon(*connection)
            ->callMethod("GetConnectionUnixProcessID")
            .onInterface(kBusDaemon)
            .withArguments(name)
            .storeResultsTo(pid);
        return static_cast<pid_t>(pid);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

namespace {

bool waitForOwnership(const std::string& address, const std::string& name, bool owned,
                      std::chrono::seconds timeout) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto proxy = busDaemon(*connection);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> state;
    proxy->uponSignal("NameOwnerChanged")
        .onInterface(kBusDaemon)
        .call([&](const std::string& changedName, const std::string&, const std::string& newOwner) {
            if (changedName != name) return;
            std::lock_guard lock(mutex);
            state = !newOwner.empty();
            changed.notify_all();
        });
    proxy->finishRegistration();
    // Asked after subscribing, so a change in between is not missed; it is delivered once the
    // loop runs.
    bool hasOwner = false;
    proxy->callMethod("NameHasOwner").onInterface(kBusDaemon).withArguments(name).storeResultsTo(hasOwner);
    bool reached = hasOwner == owned;
    if (!reached) {
        connection->enterEventLoopAsync();
        std::unique_lock lock(mutex);
        reached = changed.wait_for(lock, timeout, [&] { return state == owned; });
        lock.unlock();
        connection->leaveEventLoop();
    }
    return reached;
}

}  // namespace

bool HostEndToEnd::waitForBusName(const std::string& name, std::chrono::seconds timeout) const {
    return waitForOwnership(busAddress_, name, true, timeout);
}

bool HostEndToEnd::waitForBusNameGone(const std::string& name, std::chrono::seconds timeout) const {
    return waitForOwnership(busAddress_, name, false, timeout);
}

HostEndToEnd::SignIn HostEndToEnd::signIn(const std::string& email, const std::string& password,
                                          const std::vector<std::string>& extraArguments) const {
    static int runs = 0;
    const auto errors = folder_.path() / ("signin-" + std::to_string(++runs) + ".err");
    std::vector<std::string> arguments{"--email", email, "--password", password};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    auto child = start(executable("lumora-dev-signin"), arguments, errors);
    SignIn result;
    // One line, read before the end: a host started without the bus could hold the output open.
    result.output = child->readLine(std::chrono::seconds(120)).value_or("");
    result.status = child->wait();
    result.errors = readFile(errors);
    const std::string domainPrefix = "domain ";
    const std::string folderMark = " folder ";
    auto mark = result.output.find(folderMark);
    if (result.output.starts_with(domainPrefix) && mark != std::string::npos) {
        result.domain = result.output.substr(domainPrefix.size(), mark - domainPrefix.size());
        result.folder = result.output.substr(mark + folderMark.size());
    }
    return result;
}

void HostEndToEnd::killBus() {
    if (!bus_) return;
    bus_->sendSignal(SIGKILL);
    bus_->wait();
    bus_.reset();
}

std::string HostEndToEnd::busErrors() const {
    return readFile(folder_.path() / "bus.err");
}

std::vector<std::string> HostEndToEnd::itemActionsCalls() const {
    std::ifstream in(itemActionsRecord_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void HostEndToEnd::unlink() const {
    const auto errors = folder_.path() / "unlink.err";
    auto probe = start(executable("tessel-session-probe"), {"--unlink"}, errors);
    // Until it ends: the host of the domain is stopped on the way, which may take a while.
    probe->readAll(std::chrono::seconds(180));
    if (probe->wait() != 0) throw std::runtime_error("the unlink failed: " + readFile(errors));
}

HostEndToEnd::Session HostEndToEnd::session() const {
    auto probe = start(executable("tessel-session-probe"), {}, folder_.path() / "probe.err");
    const auto output = probe->readAll();
    if (probe->wait() != 0)
        throw std::runtime_error("the session probe failed: " + readFile(folder_.path() / "probe.err"));
    Session session;
    session.signedIn = output.find("signed-in yes") != std::string::npos;
    session.domainRegistered = output.find("domain-registered yes") != std::string::npos;
    return session;
}

}  // namespace tessel::testing
