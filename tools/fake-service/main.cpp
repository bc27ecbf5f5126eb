// tessel-fake-service: runs the local fake of the service until SIGTERM or SIGINT.

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "FakeServer.h"

int main(int argc, char** argv) {
    fakeservice::FakeOptions options;
    try {
        options = fakeservice::parseOptions(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n" << fakeservice::usage();
        return 2;
    }

    // Every thread the server starts inherits this mask; one thread waits for the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        fakeservice::FakeServer server(options);
        server.bind();
        std::thread waiter([&] {
            int received = 0;
            sigwait(&signals, &received);
            server.stop();
        });
        waiter.detach();
        if (options.exitWithStdin) {
            std::thread([&] {
                char buffer[256];
                while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
                }
                server.stop();
            }).detach();
        }
        std::cout << "listening " << server.baseUrl() << " ca=" << server.caPath().string() << std::endl;
        bool ok = server.run();
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "tessel-fake-service: " << error.what() << std::endl;
        return 1;
    }
}
