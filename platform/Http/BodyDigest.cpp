#include "Http/BodyDigest.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "Foundation/TaskRunner.h"

namespace platform::http {

namespace {

// Bytes handed over at a time: a body shorter than this is hashed when it ends, on the spot,
// without a task.
constexpr std::size_t kPiece = 1 << 20;
// Bytes queued at most: past this, the thread that gives them hashes queued pieces itself.
constexpr std::size_t kMaxQueued = 32 << 20;

}  // namespace

struct BodyDigest::State {
    std::mutex mutex;
    std::condition_variable idle;  // `hashing` went false
    EVP_MD_CTX* context = nullptr;
    std::deque<std::string> pieces;
    // Pieces hashed, kept for the next ones: a piece of fresh memory costs a page fault every few
    // kilobytes, more than hashing it.
    std::vector<std::string> spare;
    std::size_t queued = 0;
    bool hashing = false;     // someone holds the context
    bool taskQueued = false;  // a task was started that has not begun yet
    bool failed = false;
    bool done = false;  // finished or dropped: nothing more is hashed

    State() : context(EVP_MD_CTX_new()) {
        if (!context || EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1) failed = true;
    }
    ~State() { EVP_MD_CTX_free(context); }

    // Takes the context (once whoever holds it is through with its piece) and hashes queued
    // pieces in order while `more` holds. Called with the lock held.
    void hashQueued(std::unique_lock<std::mutex>& lock, const std::function<bool()>& more) {
        idle.wait(lock, [this] { return !hashing; });
        hashing = true;
        while (!done && !pieces.empty() && more()) {
            std::string piece = std::move(pieces.front());
            pieces.pop_front();
            lock.unlock();
            const bool hashed = failed || EVP_DigestUpdate(context, piece.data(), piece.size()) == 1;
            lock.lock();
            if (!hashed) failed = true;
            queued -= piece.size();
            piece.clear();
            spare.push_back(std::move(piece));
        }
        hashing = false;
        idle.notify_all();
    }
};

BodyDigest::BodyDigest(StartTask startTask)
    : state_(std::make_shared<State>()), startTask_(std::move(startTask)) {
    if (!startTask_)
        startTask_ = [](std::function<void(std::stop_token)> body) {
            foundation::TaskRunner::shared().start(foundation::TaskPriority::high, std::move(body));
        };
}

BodyDigest::~BodyDigest() {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
    state_->pieces.clear();
}

void BodyDigest::update(const char* data, std::size_t size) {
    piece_.append(data, size);
    if (piece_.size() < kPiece) return;
    std::unique_lock lock(state_->mutex);
    state_->queued += piece_.size();
    state_->pieces.push_back(std::move(piece_));
    piece_.clear();
    if (!state_->spare.empty()) {
        piece_ = std::move(state_->spare.back());
        state_->spare.pop_back();
    } else {
        piece_.reserve(kPiece + size);
    }
    if (!state_->taskQueued) {
        state_->taskQueued = true;
        startTask_([state = state_](std::stop_token) {
            std::unique_lock lock(state->mutex);
            state->taskQueued = false;
            state->hashQueued(lock, [] { return true; });
        });
    }
    // Far behind (a runner with no thread to spare): catch up here rather than queue the body.
    if (state_->queued > kMaxQueued)
        state_->hashQueued(lock, [this] { return state_->queued > kMaxQueued / 2; });
}

std::optional<std::vector<std::byte>> BodyDigest::finish() {
    std::unique_lock lock(state_->mutex);
    state_->queued += piece_.size();
    state_->pieces.push_back(std::move(piece_));
    piece_.clear();
    state_->hashQueued(lock, [] { return true; });
    state_->done = true;
    if (state_->failed) return std::nullopt;
    std::vector<std::byte> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1)
        return std::nullopt;
    digest.resize(length);
    return digest;
}

}  // namespace platform::http
