/*
 * Chains adapters and retriers behind a single interceptor. Adapters all run on the same request,
 * each seeing the changes of those before it. Retriers are asked one at a time, the next only from
 * the callback of the previous one, because an answer may come later and from another thread.
 */
#include "Http/RequestInterceptor.h"

#include "Http/Request.h"

namespace platform::http {

void Interceptor::adapt(URLRequest& request, Session& session) {
    for (const auto& adapter : adapters_) adapter->adapt(request, session);
}

void Interceptor::retry(Request& request, Session& session, const foundation::Error& error,
                        std::function<void(RetryResult)> completion) {
    // The clone is shared by the callbacks, so the error outlives this call.
    ask(0, request, session, error.clone(), std::move(completion));
}

void Interceptor::ask(std::size_t index, Request& request, Session& session,
                      std::shared_ptr<const foundation::Error> error,
                      std::function<void(RetryResult)> completion) {
    // Also covers an empty retrier list.
    if (index >= retriers_.size()) {
        completion(RetryResult::doNotRetry());
        return;
    }
    // The request and session outlive every pending decision: the session keeps a request alive
    // until it has finished.
    auto* req = &request;
    auto* ses = &session;
    retriers_[index]->retry(
        request, session, *error,
        [this, index, req, ses, error, completion = std::move(completion)](RetryResult r) {
            if (r.retryRequired())
                completion(r);
            else
                ask(index + 1, *req, *ses, error, completion);
        });
}

}  // namespace platform::http
