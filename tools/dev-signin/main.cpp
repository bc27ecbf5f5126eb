// lumora-dev-signin --email <e-mail> --password <password> [--accept-alerts]
// Signs in against the service the development settings name (TESSEL_SERVICE_HOST, with
// TESSEL_CA_FILE trusted), as the application does but without a browser: it builds the
// authorization address with the sign-in's own builder, loads the consent page, submits its form
// as a browser would, and hands the callback address to the sign-in service, which stores and
// validates the token and registers the domain (starting its host). On success it prints one
// line, "domain <identifier> folder <path>", and exits 0; otherwise it explains on stderr and
// exits 1 (2 for a wrong command line). Built only in development builds, never installed.
//
// The question the registration may ask (take over an earlier sync folder) is written on stderr,
// "lumora-dev-signin: asked: <message> | <question> -> <button>", and answered with its second
// button ("Do not import", "Exit application"), as a user who looks away would; with
// --accept-alerts, with its first ("Start import", "Start migration").

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Auth/AuthService.h"
#include "Auth/AuthenticationURLBuilder.h"
#include "ConsentForm.h"
#include "DI/ServiceRegistry.h"
#include "Environments/DevelopmentSettings.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Foundation/Error.h"
#include "Http/Session.h"
#include "Http/URL.h"
#include "Service/DomainFolderConfirmation.h"
#include "Service/FileProviderService.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"

namespace {

using namespace tessel;
namespace http = platform::http;

constexpr double kTimeoutSeconds = 30;

class SignInFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Answers the registration's questions without a window and says on stderr what was asked.
class ScriptedAnswers final : public ConfirmationPresenter {
public:
    explicit ScriptedAnswers(bool accept) : accept_(accept) {}
    long runModal(const ConfirmationAlert& alert) override {
        const std::size_t chosen = accept_ ? 0 : 1;
        std::cerr << "lumora-dev-signin: asked: " << alert.messageText << " | " << alert.informativeText
                  << " -> " << (chosen < alert.buttonTitles.size() ? alert.buttonTitles[chosen] : "")
                  << std::endl;
        return kFirstButtonResponse + static_cast<long>(chosen);
    }

private:
    bool accept_;
};

// The registry values the application replaces before anything reads the registry, without the
// ones that need a window system.
void installDependencies(bool acceptAlerts) {
    auto& registry = ServiceRegistry::shared();
    installAppEnvironment();
    registry.install<ConfirmationPresenterKey>(std::make_shared<ScriptedAnswers>(acceptAlerts));
    auto environment = registry.get<AppEnvironmentKey>();
    registry.install<dao::CoreDataStackKey>(std::make_shared<dao::CoreDataStack>(
        environment->userDefaultsAppGroupIdentifier(), dao::AppTarget::app, coreDataModelURL("Extension"),
        "Extension", true));
}

// One exchange with the consent page. Nothing is ever followed: an answer that sends elsewhere is
// returned as it came, and no credential leaves with a redirect.
std::shared_ptr<http::Request> send(http::Session& session, http::URLRequest request) {
    request.headers.set("Accept", "text/html");
    request.timeoutInterval = kTimeoutSeconds;
    const auto origin = http::URL::parse(request.url);
    auto done = session.perform(http::Request::Kind::data, std::move(request), {});
    if (!done->response()) {
        std::string reason = done->error() ? done->error()->description() : "no answer";
        throw SignInFailure("cannot reach the service at " + (origin ? origin->origin() : std::string("?")) +
                            ": " + reason);
    }
    return done;
}

std::string refusal(const http::Request& answer) {
    auto text = devsignin::ConsentForm::errorText(answer.data());
    return text.empty() ? "HTTP " + std::to_string(answer.response()->statusCode) : text;
}

// The callback address the consent page sends the browser to after a successful sign-in.
std::string consent(http::Session& session, const std::string& authorizeURL,
                    const std::string& callbackScheme, const std::string& email,
                    const std::string& password) {
    auto page = send(session, http::URLRequest(authorizeURL));
    if (page->response()->statusCode != 200)
        throw SignInFailure("the service refused the sign-in page: " + refusal(*page));
    auto form = devsignin::ConsentForm::parse(page->data());
    if (!form) throw SignInFailure("the sign-in page holds no sign-in form");
    auto target = form->target(authorizeURL);
    if (!target || form->method != "post")
        throw SignInFailure("the sign-in form does not post to the service that served it");

    http::URLRequest submit(*target, "POST");
    submit.headers.set("Content-Type", "application/x-www-form-urlencoded");
    submit.body = form->body(email, password);
    auto answer = send(session, std::move(submit));
    const long status = answer->response()->statusCode;
    if (status == 200) throw SignInFailure("the service refused the sign-in: " + refusal(*answer));
    auto location = answer->response()->headers.value("Location");
    if (status < 300 || status > 399 || !location)
        throw SignInFailure("the service answered the sign-in with " + refusal(*answer));
    if (!location->starts_with(callbackScheme + ":"))
        throw SignInFailure("the service sent the sign-in to another address than the application's");
    return *location;
}

int run(const std::string& email, const std::string& password, bool acceptAlerts, std::FILE* result) {
    installDependencies(acceptAlerts);
    auto& registry = ServiceRegistry::shared();
    auto environment = registry.get<AppEnvironmentKey>();
    auto builder = registry.get<AuthenticationURLBuilderKey>();
    const std::string authorizeURL = builder->url().absoluteString();

    http::Session::Configuration configuration;
    configuration.label = "DevSignIn";
    configuration.timeoutInterval = kTimeoutSeconds;
    configuration.extraCAFile = DevelopmentSettings::shared().caFile;
    auto session = http::Session::make(std::move(configuration));
    const auto callback = consent(*session, authorizeURL, builder->callbackURLScheme(), email, password);

    registry.get<AuthServiceKey>()->authenticate(callback);
    const auto folder = registry.get<FileProviderService>()->domainRootFolderURL();
    const auto line =
        "domain " + environment->fileProviderDomainIdentifier() + " folder " + folder.string() + "\n";
    if (std::fputs(line.c_str(), result) < 0 || std::fflush(result) != 0)
        throw SignInFailure("cannot write the result");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> email, password;
    bool acceptAlerts = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--email" && i + 1 < argc)
            email = argv[++i];
        else if (argument == "--password" && i + 1 < argc)
            password = argv[++i];
        else if (argument == "--accept-alerts")
            acceptAlerts = true;
        else {
            std::cerr << "lumora-dev-signin: unknown argument " << argument << "\n";
            email.reset();
            break;
        }
    }
    if (!email || !password || email->empty()) {
        std::cerr << "usage: lumora-dev-signin --email <e-mail> --password <password> [--accept-alerts]\n";
        return 2;
    }
    if (!DevelopmentSettings::shared().serviceHost)
        std::cerr
            << "lumora-dev-signin: TESSEL_SERVICE_HOST is not set: signing in at the edition's own service\n";
    // The shared code prints its diagnostics on standard output; the result line must be alone
    // there, so standard output keeps only that line and everything else goes to standard error.
    std::FILE* result = nullptr;
    // Not inherited: a host this sign-in starts must not hold the result open.
    if (int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3); saved >= 0) result = ::fdopen(saved, "w");
    if (!result || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::cerr << "lumora-dev-signin: cannot set up the standard output\n";
        return 1;
    }
    try {
        return run(*email, *password, acceptAlerts, result);
    } catch (const SignInFailure& e) {
        std::cerr << "lumora-dev-signin: " << e.what() << "\n";
    } catch (const platform::foundation::Error& e) {
        std::cerr << "lumora-dev-signin: the sign-in failed: " << e.description() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "lumora-dev-signin: the sign-in failed: " << e.what() << "\n";
    }
    return 1;
}
