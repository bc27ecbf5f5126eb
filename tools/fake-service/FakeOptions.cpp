/*
 * Turns the command line into a FakeOptions value in one pass from left to right, stopping at the
 * first bad argument. Range checks sit beside the option they concern, while rules that span
 * several options, and the defaults for repeatable ones, wait until the loop has seen everything.
 */
#include "FakeOptions.h"

#include <stdexcept>

namespace fakeservice {

std::string usage() {
    // This text is kept by hand apart from the parser's branches, so a new option needs an entry
    // in both places.
    return "usage: tessel-fake-service [--host 127.0.0.1] [--port N] [--base-path /home/rest]\n"
           "                           [--state DIR] [--cert FILE --key FILE]\n"
           "                           [--client-id ID] [--client-secret SECRET]\n"
           "                           [--user EMAIL:PASSWORD]... [--redirect-uri URI]...\n"
           "                           [--threads N] [--token-lifetime SECONDS] [--exit-with-stdin]\n";
}

FakeOptions parseOptions(int argc, char** argv) {
    FakeOptions options;
    // Takes i by reference and moves it onto the value, so the loop does not read the value as an
    // option. With "--port 8080" at positions 1 and 2, i becomes 2 and the loop continues at 3.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    auto number = [](const std::string& text, const char* what) {
        try {
            size_t used = 0;
            long long n = std::stoll(text, &used);
            // stoll stops quietly at the first character that is not part of the number: for "80x"
            // it uses 2 of 3 characters, which is refused here. The catch below gives this and
            // overflow the same message.
            if (used != text.size()) throw std::invalid_argument(what);
            return n;
        } catch (const std::exception&) {
            throw std::invalid_argument(std::string(what) + " must be a number");
        }
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--host") {
            options.host = value(i);
        } else if (arg == "--port") {
            long long port = number(value(i), "--port");
            // Checked while still a long long, so the narrowing to int below cannot change the
            // value.
            if (port < 0 || port > 65535) throw std::invalid_argument("--port out of range");
            options.port = int(port);
        } else if (arg == "--base-path") {
            options.basePath = value(i);
            // The empty test must come first, since front() and back() need a character. A lone
            // "/" is refused too, because it also ends with a slash.
            if (options.basePath.empty() || options.basePath.front() != '/' ||
                options.basePath.back() == '/') {
                throw std::invalid_argument("--base-path must start with / and not end with /");
            }
        } else if (arg == "--state") {
            options.stateDir = value(i);
        } else if (arg == "--cert") {
            options.certFile = value(i);
        } else if (arg == "--key") {
            options.keyFile = value(i);
        } else if (arg == "--client-id") {
            options.clientId = value(i);
        } else if (arg == "--client-secret") {
            options.clientSecret = value(i);
        } else if (arg == "--user") {
            std::string user = value(i);
            auto colon = user.find(':');
            if (colon == std::string::npos || colon == 0)
                throw std::invalid_argument("--user wants EMAIL:PASSWORD");
            options.users.emplace_back(user.substr(0, colon), user.substr(colon + 1));
        } else if (arg == "--redirect-uri") {
            options.redirectUris.push_back(value(i));
        } else if (arg == "--threads") {
            long long threads = number(value(i), "--threads");
            if (threads < 1 || threads > 1024) throw std::invalid_argument("--threads out of range");
            options.threads = int(threads);
        } else if (arg == "--exit-with-stdin") {
            options.exitWithStdin = true;
        } else if (arg == "--token-lifetime") {
            options.tokenLifetime = number(value(i), "--token-lifetime");
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    // FakeServer dereferences keyFile whenever certFile is set and relies on this check.
    if (options.certFile.has_value() != options.keyFile.has_value()) {
        throw std::invalid_argument("--cert and --key go together");
    }
    // Applied after the loop, so a single --user replaces the demo account instead of joining it.
    // The redirect URIs below follow the same rule.
    if (options.users.empty()) options.users.emplace_back("demo@lumora.test", "demo");
    if (options.redirectUris.empty()) {
        for (const char* scheme : {"lumora", "quellin", "brimsel", "orvo", "quibamobile"}) {
            options.redirectUris.push_back(std::string(scheme) + "://oauth-callback");
        }
    }
    return options;
}

}  // namespace fakeservice
