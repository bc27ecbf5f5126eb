// The service's pages outside the REST API that the application opens or reads: the update feed
// of the edition (under the base path), the web home, the support and upgrade pages of the partner
// document and the download page the update feed names. The feed names the running release, so a
// check answers that the application is up to date, unless the admin endpoint offers a newer one.

#include "FakeServer.h"
#include "Text.h"

#ifndef TESSEL_FAKE_RELEASE_VERSION
#error "TESSEL_FAKE_RELEASE_VERSION must be defined by the build (the release the programs carry)"
#endif

namespace fakeservice {

namespace {

void page(httplib::Response& res, const std::string& title, const std::string& body) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_content(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + htmlEscape(title) +
            "</title>\n<style>body{font-family:sans-serif;max-width:32em;margin:4em auto}</style>\n"
            "</head>\n<body>\n<h1>" +
            htmlEscape(title) + "</h1>\n" + body + "</body>\n</html>\n",
        "text/html; charset=utf-8");
}

std::string feedItem(const std::string& version, const std::string& link) {
    return "    <item>\n      <title>Lumora " + htmlEscape(version) + "</title>\n      <version>" +
           htmlEscape(version) + "</version>\n      <link>" + htmlEscape(link) + "</link>\n    </item>\n";
}

}  // namespace

const char* FakeServer::releaseVersion() {
    return TESSEL_FAKE_RELEASE_VERSION;
}

std::string FakeServer::origin() const {
    std::string host =
        options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    return "https://" + host + ":" + std::to_string(port_);
}

std::string FakeServer::offeredVersion() const {
    std::lock_guard lock(pagesMutex_);
    return offeredVersion_;
}

void FakeServer::setOfferedVersion(std::string version) {
    std::lock_guard lock(pagesMutex_);
    offeredVersion_ = std::move(version);
}

void FakeServer::installPageRoutes() {
    httplib::SSLServer& s = *server_;

    s.Get(route("/client/updater/appcast.xml"), [this](const Request& req, Response& res) {
        if (applyFault(req, res)) return;
        std::string items = feedItem(releaseVersion(), origin() + "/download");
        if (std::string offered = offeredVersion(); !offered.empty())
            items += feedItem(offered, origin() + "/download");
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_content(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\">\n  <channel>\n"
            "    <title>Lumora</title>\n" +
                items + "  </channel>\n</rss>\n",
            "application/rss+xml");
    });

    s.Get("/home", [this](const Request& req, Response& res) {
        if (applyFault(req, res)) return;
        page(res, "Lumora", "<p>The web home of the local fake service.</p>\n");
    });
    s.Get("/support", [this](const Request& req, Response& res) {
        if (applyFault(req, res)) return;
        page(res, "Lumora support", "<p>The support page of the local fake service's partner.</p>\n");
    });
    s.Get("/upgrade", [this](const Request& req, Response& res) {
        if (applyFault(req, res)) return;
        page(res, "Lumora upgrade", "<p>The upgrade offer of the local fake service's partner.</p>\n");
    });
    s.Get("/download", [this](const Request& req, Response& res) {
        if (applyFault(req, res)) return;
        std::string offered = offeredVersion();
        page(res, "Download Lumora",
             "<p>Lumora " + htmlEscape(offered.empty() ? releaseVersion() : offered) +
                 ", from the local fake service (nothing to install).</p>\n");
    });
}

// The partner document until a test sets its own: its pages are the ones above.
nlohmann::json FakeServer::defaultPartner() const {
    return {
        {"id", "lumora"},
        {"config",
         {{"applicationName", "Lumora"},
          {"urls",
           {{"support", {{"fr", origin() + "/support"}}}, {"upgrade", {{"fr", origin() + "/upgrade"}}}}}}}};
}

}  // namespace fakeservice
