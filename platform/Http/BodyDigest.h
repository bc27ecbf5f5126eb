#pragma once
// The SHA-1 of a download's body, taken from its bytes as they arrive, so a caller that checks
// the file against a digest never reads it back. The hashing keeps off the thread that drives
// the transfer: past the first piece, the bytes go in pieces to a task of the process's runner,
// which hashes them in order beside the transfer. Whoever must wait for that task (the end of the
// body, or a hashing that fell far behind) takes the queued pieces over instead, so nothing ever
// waits for a task that has not started: the runner's threads may all be busy with the very
// requests this transfer's lane serves.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::http {

class BodyDigest {
public:
    // Starts a task beside the transfer; it may throw (no memory, no thread to be had), and
    // update() with it.
    using StartTask = std::function<void(std::function<void(std::stop_token)>)>;

    // `startTask`: the process's runner when none.
    explicit BodyDigest(StartTask startTask = {});
    // Pieces still queued are dropped.
    ~BodyDigest();
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;

    // The next bytes of the body; called from one thread at a time. Throws when the bytes cannot
    // be kept or their task cannot start: the digest is then of no use.
    void update(const char* data, std::size_t size);
    // The digest of every byte given; none when hashing failed. Call once, after the last update.
    std::optional<std::vector<std::byte>> finish();

private:
    struct State;
    std::shared_ptr<State> state_;
    StartTask startTask_;
    std::string piece_;  // bytes not handed over yet
};

}  // namespace platform::http
