#pragma once
// A user's whole session in a throw-away home, for tests that run the real programs: its own
// HOME and XDG folders, the local fake service, a private session bus (so hosts started by D-Bus
// activation get this home and the development settings, and no two tests share a domain's bus
// name) with an unlocked keyring on it, and the sign-in sheet's stand-in on the PATH. Waits are
// on events (bus name changes, process exits), never on sleeps. One harness at a time per
// process; ctest runs each test in a process of its own.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FakeService.h"
#include "TemporaryFolder.h"

namespace tessel::testing {

class HostEndToEnd {
public:
    struct Options {
        std::vector<std::string> fakeArguments;  // extra arguments of the fake service
        int itemActionsStatus = 0;               // what the sign-in sheet's stand-in exits with
        // The bus, and so every host it starts, runs without the capabilities that pass over file
        // modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that a folder made unreadable is
        // unreadable to the host also when the tests run as root. Where this process cannot drop
        // them (no CAP_SETPCAP), the bus keeps what it inherits.
        bool hostsHonourFileModes = false;
    };

    struct SignIn {
        int status = -1;
        std::string output;  // standard output
        std::string errors;  // standard error
        std::string domain;  // from "domain <identifier> folder <path>"
        std::filesystem::path folder;
    };

    HostEndToEnd() : HostEndToEnd(Options()) {}
    explicit HostEndToEnd(Options options);
    // Ends every process on the private bus (hosts first, with SIGTERM), then the bus.
    ~HostEndToEnd();
    HostEndToEnd(const HostEndToEnd&) = delete;
    HostEndToEnd& operator=(const HostEndToEnd&) = delete;

    test::FakeService& fake() { return *fake_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& dataHome() const { return dataHome_; }
    const std::string& busAddress() const { return busAddress_; }
    // The environment every program of this session runs with ("NAME=value").
    const std::vector<std::string>& environment() const { return environment_; }

    // `name` of the executables' folder (lumora-extension, lumora-dev-signin, ...).
    static std::filesystem::path executable(const std::string& name);
    // Starts a program of this session; standard error goes to `errorFile` when given.
    std::unique_ptr<ChildProcess> start(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments,
                                        std::optional<std::filesystem::path> errorFile = std::nullopt) const;

    // Runs lumora-dev-signin to its end (with `extraArguments` after the e-mail and password).
    SignIn signIn(const std::string& email = test::FakeService::kEmail,
                  const std::string& password = test::FakeService::kPassword,
                  const std::vector<std::string>& extraArguments = {}) const;
    // Unlinks this computer as the application's "Unlink this computer" does; throws with what
    // went wrong when it fails.
    void unlink() const;

    // Waits until a process owns (or, for `waitForBusNameGone`, no process owns) `name` on the
    // private bus; false at the deadline.
    bool waitForBusName(const std::string& name,
                        std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    bool waitForBusNameGone(const std::string& name,
                            std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    // Kills the private bus daemon (SIGKILL), as when the user's session ends under its programs.
    void killBus();
    // What the bus and the programs it started wrote on their standard error (for failure
    // messages).
    std::string busErrors() const;
    // The process that owns `name`; none when no process does.
    std::optional<pid_t> busNameOwner(const std::string& name) const;

    // The stand-in of the sign-in sheet (first on the PATH of this session) and the command lines
    // it was started with, one per start.
    static std::filesystem::path itemActionsStub();
    std::vector<std::string> itemActionsCalls() const;

    // What the client's own code reads back in this session: a token stored in the keychain,
    // the domain registered.
    struct Session {
        bool signedIn = false;
        bool domainRegistered = false;
    };
    Session session() const;

private:
    void startBus();
    void startKeyring();
    void stopBusClients();

    Options options_;
    TemporaryFolder folder_;
    std::filesystem::path home_;
    std::filesystem::path dataHome_;
    std::filesystem::path runtime_;
    std::filesystem::path itemActionsRecord_;
    std::unique_ptr<test::FakeService> fake_;
    std::string busAddress_;
    std::vector<std::string> environment_;
    std::unique_ptr<ChildProcess> bus_;
};

}  // namespace tessel::testing
