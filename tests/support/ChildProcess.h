#pragma once
// A second process for tests that need one: started with arguments, read line by line from its
// standard output with a deadline, waited for at the end. Anything "across processes" is tested
// with a real child, not a thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tessel::testing {

struct ChildOptions {
    // The child's whole environment ("NAME=value" entries); none: this process's.
    std::optional<std::vector<std::string>> environment;
    // The child's standard error is read with its output, as one stream.
    bool mergeStandardError = false;
    // Or written to this file (replaced).
    std::optional<std::string> standardErrorFile;
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const ChildOptions& options = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (options.mergeStandardError) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        if (options.standardErrorFile)
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.standardErrorFile->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables = options.environment.value_or(std::vector<std::string>{});
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                             options.environment ? envp.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        readFd_ = fds[0];
        if (rc != 0) {
            close(readFd_);
            throw std::runtime_error("cannot start " + program);
        }
    }

    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(readFd_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the child's output, without its newline; none at the deadline or at end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                auto line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{readFd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            auto n = read(readFd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Sends `signal` (SIGTERM, ...) to the child while it runs.
    void sendSignal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }

    // Everything the child writes until it closes its output (normally: until it ends).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{readFd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            auto n = read(readFd_, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return std::exchange(buffer_, std::string());
    }

    pid_t pid() const { return pid_; }

    // The exit status, or -1 when the child did not end normally.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string buffer_;
};

}  // namespace tessel::testing
