#include "FileProvider/Host/ItemActionsLauncher.h"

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
    std::lock_guard lock(running_->mutex);
    if (running_->pid > 0) return true;
    if (::access(executable_.c_str(), X_OK) != 0) return false;
    std::vector<std::string> arguments{executable_.string(), "--domain", domainIdentifier_};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, executable_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    running_->pid = pid;
    std::thread([running = running_, pid, onExit = std::move(onExit)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(running->mutex);
            running->pid = -1;
        }
        if (onExit) onExit(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }).detach();
    return true;
}

}  // namespace platform::fileprovider
