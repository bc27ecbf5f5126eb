#pragma once
// Hooks a session runs around every request: adapters change a request before each send (also
// before each retry), retriers decide after a failure whether and when to send it again.

#include <functional>
#include <memory>
#include <vector>

#include "Foundation/Error.h"
#include "Http/URLRequest.h"

namespace platform::http {

class Request;
class Session;

struct RetryResult {
    enum class Kind { retry, retryWithDelay, doNotRetry };
    Kind kind = Kind::doNotRetry;
    double delaySeconds = 0;

    static RetryResult retryNow() { return {Kind::retry, 0}; }
    static RetryResult retryAfter(double seconds) { return {Kind::retryWithDelay, seconds}; }
    static RetryResult doNotRetry() { return {Kind::doNotRetry, 0}; }
    bool retryRequired() const { return kind != Kind::doNotRetry; }
};

class RequestAdapter {
public:
    virtual ~RequestAdapter() = default;
    // Runs on the thread that sends; must not block for long. Throwing fails the request.
    virtual void adapt(URLRequest& request, Session& session) = 0;
};

class RequestRetrier {
public:
    virtual ~RequestRetrier() = default;
    // Calls `completion` exactly once, now or later, from any thread (never from inside a call
    // of the session that would need the decision to return first).
    virtual void retry(Request& request, Session& session, const foundation::Error& error,
                       std::function<void(RetryResult)> completion) = 0;
};

class RequestInterceptor : public RequestAdapter, public RequestRetrier {};

// Several adapters run in order; retriers are asked in order and the first answer other than
// "do not retry" decides.
class Interceptor final : public RequestInterceptor {
public:
    Interceptor(std::vector<std::shared_ptr<RequestAdapter>> adapters,
                std::vector<std::shared_ptr<RequestRetrier>> retriers)
        : adapters_(std::move(adapters)), retriers_(std::move(retriers)) {}

    void adapt(URLRequest& request, Session& session) override;
    void retry(Request& request, Session& session, const foundation::Error& error,
               std::function<void(RetryResult)> completion) override;

private:
    void ask(std::size_t index, Request& request, Session& session,
             std::shared_ptr<const foundation::Error> error, std::function<void(RetryResult)> completion);

    std::vector<std::shared_ptr<RequestAdapter>> adapters_;
    std::vector<std::shared_ptr<RequestRetrier>> retriers_;
};

}  // namespace platform::http
