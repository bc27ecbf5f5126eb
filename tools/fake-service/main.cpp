// tessel-fake-service: runs the local fake of the service until SIGTERM or SIGINT (or, with
// --exit-with-stdin, until its standard input closes).

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "FakeServer.h"

namespace {

// Waits for a stop signal, the end of standard input or the main thread's own wake, and asks the
// server to stop on the first two. One joinable thread: main joins it before the server is
// destroyed, so no stop ever reaches a server that is going away.
class ShutdownWatcher {
public:
    ShutdownWatcher(fakeservice::FakeServer& server, const sigset_t& signals, bool watchStdin)
        : server_(server),
          signalFd_(::signalfd(-1, &signals, SFD_CLOEXEC)),
          wakeFd_(::eventfd(0, EFD_CLOEXEC)) {
        if (signalFd_ < 0 || wakeFd_ < 0) throw std::runtime_error("Cannot watch for the stop signals");
        thread_ = std::thread([this, watchStdin] { run(watchStdin); });
    }
    ~ShutdownWatcher() {
        const std::uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        ::close(signalFd_);
        ::close(wakeFd_);
    }
    ShutdownWatcher(const ShutdownWatcher&) = delete;
    ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

private:
    void run(bool watchStdin) {
        pollfd fds[] = {
            {wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}, {watchStdin ? STDIN_FILENO : -1, POLLIN, 0}};
        char buffer[256];
        for (;;) {
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) return;  // main is done with the server
            if (fds[1].revents) break;
            if (fds[2].revents) {
                ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
            }
        }
        server_.stop();
    }

    fakeservice::FakeServer& server_;
    int signalFd_;
    int wakeFd_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    // Help wherever it stands, since it is asked for when the other options are in doubt.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << fakeservice::usage() << std::flush;
            return 0;
        }
    }
    fakeservice::FakeOptions options;
    try {
        options = fakeservice::parseOptions(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n" << fakeservice::usage();
        return 2;
    }

    // Every thread the server starts inherits this mask; the signals arrive on the watcher's
    // signalfd only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        fakeservice::FakeServer server(options);
        server.bind();
        // Declared after the server so it is joined before the server is destroyed.
        ShutdownWatcher watcher(server, signals, options.exitWithStdin);
        std::cout << "listening " << server.baseUrl() << " ca=" << server.caPath().string() << std::endl;
        bool ok = server.run();
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "tessel-fake-service: " << error.what() << std::endl;
        return 1;
    }
}
