#pragma once
// Observers of a session's requests. A request is resumed once, when first sent, and finishes
// once, after its last retry or its cancellation; hooks run on the session's threads and must
// not block.

namespace platform::http {

class Request;

class EventMonitor {
public:
    virtual ~EventMonitor() = default;
    virtual void requestDidResume(const Request&) {}
    virtual void requestDidFinish(const Request&) {}
};

}  // namespace platform::http
