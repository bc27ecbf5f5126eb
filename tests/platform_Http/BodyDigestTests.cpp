// The SHA-1 a download's body gets as its bytes arrive: the same as the whole body's, however
// the bytes come in, and given even when the process's runner has no thread to hash beside.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/TaskRunner.h"
#include "Http/BodyDigest.h"
#include "Sha1Of.h"

namespace platform::http {
namespace {

using testing::sha1Of;

std::string bodyOf(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    return bytes;
}

std::optional<std::vector<std::byte>> digestInChunks(const std::string& body, std::size_t chunk) {
    BodyDigest digest;
    for (std::size_t at = 0; at < body.size(); at += chunk)
        digest.update(body.data() + at, std::min(chunk, body.size() - at));
    return digest.finish();
}

TEST(BodyDigest, IsTheWholeBodysHoweverItsBytesCome) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t chunk;
    };
    const Case cases[] = {
        {"nothing at all", 0, 1},
        {"a small body, hashed at its end", 4096, 1000},
        {"exactly one piece", 1 << 20, 16 << 10},
        {"one byte past a piece", (1 << 20) + 1, 16 << 10},
        {"chunks across piece boundaries", (5 << 20) + 7, 12345},
        {"more than may be queued", 80 << 20, 16 << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = bodyOf(c.size);
        EXPECT_EQ(digestInChunks(body, c.chunk), sha1Of(body));
    }
}

// Every thread of the runner is taken (by requests this transfer's lane might be serving): the
// bytes are hashed all the same, by the thread that gives them, and nothing waits for a task.
TEST(BodyDigest, IsGivenWhenTheRunnerHasNoThreadToSpare) {
    auto& runner = foundation::TaskRunner::shared();
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    bool released = false;
    constexpr std::size_t kRunnerThreads = 64;
    for (std::size_t i = 0; i < kRunnerThreads; ++i)
        runner.start(foundation::TaskPriority::high, [&](std::stop_token) {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == kRunnerThreads; }));
    }
    const auto body = bodyOf(80 << 20);
    const auto digest = digestInChunks(body, 16 << 10);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    runner.waitUntilIdle();
    EXPECT_EQ(digest, sha1Of(body));
}

}  // namespace
}  // namespace platform::http
