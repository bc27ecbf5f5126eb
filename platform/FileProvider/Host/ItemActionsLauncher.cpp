/*
 * Spawns one child process at a time and waits for it on a detached thread. The pid in the
 * mutex-guarded shared state tells whether a run is on. A successful launch sets it, and the
 * waiting thread resets it to -1.
 */
#include "FileProvider/Host/ItemActionsLauncher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::fileprovider {

ItemActionsLauncher::ItemActionsLauncher(std::filesystem::path executable, std::string domainIdentifier)
    : executable_(std::move(executable)), domainIdentifier_(std::move(domainIdentifier)) {}

bool ItemActionsLauncher::running() const {
    std::lock_guard lock(running_->mutex);
    return running_->pid > 0;
}

bool ItemActionsLauncher::launch(ExitHandler onExit) {
    // Held through the spawn, so two callers cannot both find no child and start two.
    std::lock_guard lock(running_->mutex);
    if (running_->pid > 0) return true;
    if (::access(executable_.c_str(), X_OK) != 0) return false;
    std::vector<std::string> arguments{executable_.string(), "--domain", domainIdentifier_};
    // These pointers lead into the strings of arguments, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The sheet keeps its own log; it does not hold the host's output open, since it may outlive
    // the host (it belongs to the user) and whoever reads that output would wait for it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid, executable_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    running_->pid = pid;
    // Captures the shared state instead of this, so the thread can finish after the launcher is
    // gone.
    std::thread([running = running_, pid, onExit = std::move(onExit)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            // The pid is reset and the lock released before onExit runs, so the handler can call
            // launch again without deadlock.
            std::lock_guard lock(running->mutex);
            running->pid = -1;
        }
        if (onExit) onExit(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }).detach();
    return true;
}

}  // namespace platform::fileprovider
