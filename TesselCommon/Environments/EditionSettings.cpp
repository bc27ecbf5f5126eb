/*
 * Finds, reads and serves the edition settings. candidateFiles builds the ordered list of places
 * to look, shared walks it once per process and hands the first regular file to load, and
 * oauthClient and section answer from the parsed document. The constructor guarantees that the
 * document is a JSON object, so the lookups need no check of the root. Missing or mistyped content
 * comes back as empty values rather than exceptions.
 */
#include "Environments/EditionSettings.h"

#include <cstdio>
#include <fstream>

#include "Environments/DevelopmentSettings.h"
#include "Foundation/ProcessInfo.h"

namespace tessel {

namespace {
constexpr const char* kRelativePath = "share/lumora/editions.json";
// How far above the executable's folder a settings folder may sit (prefix/bin/.. is one; a build
// tree's test folders sit a few levels below its root).
constexpr int kParentLevels = 4;

// A key that is absent or holds a number or null gives an empty string; calling get<std::string>()
// on such a value would throw.
std::string text(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The override of a development build; none in a packaged build.
std::optional<std::string> overrideFile(bool developmentSettings) {
    if (!developmentSettings) return std::nullopt;
    auto overridden = platform::foundation::environmentValue("TESSEL_EDITION_SETTINGS");
    // A variable set to nothing counts as unset, so the normal lookup still applies.
    if (!overridden || overridden->empty()) return std::nullopt;
    return overridden;
}
}  // namespace

EditionSettings::EditionSettings(nlohmann::json document, std::optional<std::filesystem::path> source)
    : document_(document.is_object() ? std::move(document) : nlohmann::json::object()),
      source_(std::move(source)) {}

std::optional<EditionSettings> EditionSettings::load(const std::filesystem::path& file) {
    std::ifstream stream(file);
    if (!stream) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which the next line turns into
    // an absent result.
    auto document = nlohmann::json::parse(stream, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    return EditionSettings(std::move(document), file);
}

std::vector<std::filesystem::path> EditionSettings::candidateFiles() {
    return candidateFiles(DevelopmentSettings::honoured());
}

// Position is precedence: shared stops at the first regular file. The list is not checked against
// the disk and may hold the same path twice.
std::vector<std::filesystem::path> EditionSettings::candidateFiles(bool developmentSettings) {
    std::vector<std::filesystem::path> files;
    if (auto overridden = overrideFile(developmentSettings)) files.emplace_back(*overridden);
    if (auto executable = platform::foundation::executablePath()) {
        auto folder = executable->parent_path();
        // Levels 0 to 4 give at most five folders, the executable's own first. For
        // /opt/app/bin/tool these are /opt/app/bin, /opt/app, /opt and /.
        for (int level = 0; level <= kParentLevels && !folder.empty(); ++level) {
            files.push_back(folder / kRelativePath);
            // The parent of a root is the root itself, so without this stop its entry would repeat
            // until the levels ran out.
            if (folder == folder.root_path()) break;
            folder = folder.parent_path();
        }
    }
#ifdef TESSEL_INSTALL_PREFIX
    files.push_back(std::filesystem::path(TESSEL_INSTALL_PREFIX) / kRelativePath);
#endif
#ifdef TESSEL_SOURCE_DIR
    if (developmentSettings) files.push_back(std::filesystem::path(TESSEL_SOURCE_DIR) / kRelativePath);
#endif
    return files;
}

const EditionSettings& EditionSettings::shared() {
    // Never destroyed: read by whatever thread first builds the edition record, exit included.
    static const auto* settings = new EditionSettings([] {
        auto candidates = candidateFiles();
        // An explicit override that cannot be read is a mistake worth seeing, not a reason to
        // quietly fall back to another file.
        bool overridden = overrideFile(DevelopmentSettings::honoured()).has_value();
        for (const auto& file : candidates) {
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error)) {
                // The override is the first candidate, so leaving here means no other file is
                // tried.
                if (overridden) break;
                continue;
            }
            // A regular file that fails to load also ends the search: the settings stay empty and
            // have no source.
            if (auto loaded = load(file)) return std::move(*loaded);
            std::fprintf(stderr, "Edition settings file %s is not a valid JSON object\n", file.c_str());
            return EditionSettings(nlohmann::json::object());
        }
        std::fprintf(stderr, "No edition settings file found (%s); OAuth clients are empty\n",
                     overridden ? "TESSEL_EDITION_SETTINGS does not name a file" : kRelativePath);
        return EditionSettings(nlohmann::json::object());
    }());
    return *settings;
}

OAuthClient EditionSettings::oauthClient(AppEnvironmentType stage) const {
    auto clients = document_.find("oauthClients");
    if (clients == document_.end() || !clients->is_object()) return {};
    auto client = clients->find(std::string(toString(stage)));
    // An entry that is present but not an object passes this check, and text then returns two
    // empty strings.
    if (client == clients->end()) return {};
    return {text(*client, "consumerKey"), text(*client, "consumerSecret")};
}

nlohmann::json EditionSettings::section(const std::string& name) const {
    auto found = document_.find(name);
    return found != document_.end() && found->is_object() ? *found : nlohmann::json::object();
}

}  // namespace tessel
