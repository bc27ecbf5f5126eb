#pragma once
// Files a sync task must refuse to read: a named pipe with no writer (opening it blocks), a device
// that never ends (/dev/zero) and a link to a file outside the folder. Each is made in `folder`
// (the device is the system's own); `answeredWithin` runs a step that reads one of them and tells
// whether it returned, so a test fails instead of hanging when a read is not refused.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessel::testing {

struct NotRegularFile {
    std::string name;
    std::filesystem::path path;
};

// The pipe and the link go in `folder`; the link points at `outsideFile`, which holds `contents`.
inline std::vector<NotRegularFile> notRegularFiles(const std::filesystem::path& folder,
                                                   const std::filesystem::path& outsideFile,
                                                   const std::string& contents) {
    std::ofstream(outsideFile, std::ios::binary) << contents;
    const auto pipe = folder / "pipe";
    ::mkfifo(pipe.c_str(), 0600);
    const auto link = folder / "link";
    std::filesystem::create_symlink(outsideFile, link);
    return {{"a named pipe", pipe}, {"a link to a file outside", link}, {"a device", "/dev/zero"}};
}

// The step's result when it returns within `limit`; none otherwise. A step that never returns is
// left running on its own thread (it owns what it uses) and ends with the test process.
template <class T>
std::optional<T> answeredWithin(std::function<T()> step,
                                std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    std::thread([promise, step = std::move(step)] {
        try {
            promise->set_value(step());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace tessel::testing
