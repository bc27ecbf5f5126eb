#pragma once
// One request of a session, from its first send to its final outcome, across retries. The
// session keeps it alive until it has finished; callers keep it to cancel it or read progress.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/Progress.h"
#include "Http/URLRequest.h"

namespace platform::http {

class Session;
struct Transfer;
struct SessionLane;

class Request : public std::enable_shared_from_this<Request> {
public:
    enum class Kind { data, upload, download };
    using Completion = std::function<void(const Request&)>;

    ~Request();

    const std::string& id() const { return id_; }  // a UUID, unique per request
    Kind kind() const { return kind_; }
    // The request as the caller gave it, and as last sent (after the adapters).
    const URLRequest& originalRequest() const { return original_; }
    URLRequest request() const;
    unsigned retryCount() const { return retryCount_.load(); }

    // Final outcome; meaningful once finished (inside the completion and after).
    const std::optional<HTTPURLResponse>& response() const { return response_; }
    const std::string& data() const { return data_; }  // body of data and upload requests
    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }  // a download's file
    // The SHA-1 of a download's file, taken from its bytes as they were written.
    const std::vector<std::byte>& fileSHA1() const { return fileSHA1_; }
    const std::shared_ptr<const foundation::Error>& error() const { return error_; }
    bool isFinished() const { return finished_.load(); }

    const std::shared_ptr<foundation::Progress>& uploadProgress() const { return uploadProgress_; }
    const std::shared_ptr<foundation::Progress>& downloadProgress() const { return downloadProgress_; }

    // Stops the request; it finishes with the explicit-cancellation error.
    void cancel();
    // Holds or releases the sending of an upload's body; other requests ignore it.
    void suspend();
    void resume();

private:
    friend class Session;
    friend struct SessionLane;
    Request(std::weak_ptr<Session> session, Kind kind, URLRequest request, std::filesystem::path file,
            Completion completion);

    std::weak_ptr<Session> session_;
    std::string id_;
    Kind kind_;
    URLRequest original_;
    std::filesystem::path file_;  // upload source or download destination
    Completion completion_;

    // Guards the fields below. Finishing and cancelling change `finished_` and `cancelled_` only
    // under it, so a cancellation racing the end of a transfer either wins before the outcome is
    // delivered or changes nothing; the atomics let hot paths read the flags without it.
    mutable std::mutex mutex_;
    URLRequest current_;
    std::atomic<unsigned> retryCount_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<const foundation::Error> cancelError_;  // the outcome a cancellation asked for
    Transfer* transfer_ = nullptr;  // the running transfer, owned by the session's loop
    SessionLane* lane_ = nullptr;   // the loop that runs (or last ran) it

    std::optional<HTTPURLResponse> response_;
    std::string data_;
    std::optional<std::filesystem::path> fileURL_;
    std::vector<std::byte> fileSHA1_;
    std::shared_ptr<const foundation::Error> error_;  // written once, by the finish
    std::shared_ptr<foundation::Progress> uploadProgress_ = foundation::Progress::discreteProgress(0);
    std::shared_ptr<foundation::Progress> downloadProgress_ = foundation::Progress::discreteProgress(0);
};

}  // namespace platform::http
