/*
 * Runs an HTTPS listener on its own thread, with a key and certificate made afresh in a private
 * folder. The constructor prepares the server, the test adds handlers through server(), and
 * start() then picks the port, so base() is of use only after that.
 */
#pragma once
// A tiny HTTPS server on 127.0.0.1 for tests of the transfer layer: a throw-away certificate
// (trusted through the returned CA file), handlers registered before start().

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

class TlsTestServer {
public:
    TlsTestServer() {
        char pattern[] = "/tmp/tls-test-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
            (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
        server_ =
            std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    }
    ~TlsTestServer() {
        // Stopping ends the listening loop, so the join can return; a server never started has no
        // thread to join.
        server_->stop();
        if (thread_.joinable()) thread_.join();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    httplib::SSLServer& server() { return *server_; }
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The certificate is self-signed, so it serves as its own authority.
    std::filesystem::path caFile() const { return dir_ / "cert.pem"; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};
