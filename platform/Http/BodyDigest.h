#pragma once
// The SHA-1 of a download's body, taken from its bytes as they arrive, so a caller that checks
// the file against a digest never reads it back. The hashing keeps off the thread that drives
// the transfer: past the first piece, the bytes go in pieces to a task of the process's runner,
// which hashes them in order beside the transfer. Whoever must wait for that task (the end of the
// body, or a hashing that fell far behind) takes the queued pieces over instead, so nothing ever
// waits for a task that has not started: the runner's threads may all be busy with the very
// requests this transfer's lane serves.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {

class BodyDigest {
public:
    BodyDigest();
    // Pieces still queued are dropped.
    ~BodyDigest();
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;

    // The next bytes of the body; called from one thread at a time.
    void update(const char* data, std::size_t size);
    // The digest of every byte given; none when hashing failed. Call once, after the last update.
    std::optional<std::vector<std::byte>> finish();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::string piece_;  // bytes not handed over yet
};

}  // namespace platform::http
