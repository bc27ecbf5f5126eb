#pragma once
// A plain-http server on 127.0.0.1 that the suite's Chromium also takes as its proxy (main sets
// that up before WebEngine starts). Chromium reaches loopback addresses directly and any other
// host through the proxy, so the Host of each request this server logs tells which cleartext
// page the sign-in window fetched, whatever its host.

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CleartextServer {
public:
    static CleartextServer& shared() {
        static auto* server = new CleartextServer();  // lives as long as the suite's WebEngine
        return *server;
    }

    // Binds and serves; before WebEngine starts, which reads the proxy address once.
    void start() {
        server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                hosts_.push_back(request.get_header_value("Host"));
            }
            response.set_content(
                "<!DOCTYPE html><html><head><title>Plain</title></head><body>"
                "<form><input id=\"email\" name=\"email\"></form></body></html>",
                "text/html");
            return httplib::Server::HandlerResponse::Handled;
        });
        // Listening from the bind on: a connection made before the thread accepts waits for it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> hosts() const {
        std::lock_guard lock(mutex_);
        return hosts_;
    }

private:
    CleartextServer() = default;

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> hosts_;
};
