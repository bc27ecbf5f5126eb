#pragma once
// Settings installed with the program beside the binaries (share/lumora/editions.json): the OAuth
// clients of the service's stages and the crash-reporting project keys. Secrets live here, not in
// the code, and are never logged.
//
// The file is looked up once per process, first match wins:
//   1. the path in TESSEL_EDITION_SETTINGS (development and test builds only);
//   2. share/lumora/editions.json in the executable's folder or one of its parents (an install
//      prefix's bin/.. or a build tree, which gets a copy at configure time);
//   3. the install prefix chosen at build time;
//   4. the source tree the program was built from (development and test builds only).

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Environments/AppEnvironmentType.h"

namespace tessel {

struct OAuthClient {
    std::string consumerKey;
    std::string consumerSecret;
};

class EditionSettings {
public:
    // Settings from one JSON document; a document that is not an object gives empty settings.
    explicit EditionSettings(nlohmann::json document, std::optional<std::filesystem::path> source = {});

    // The settings of this process, read once from the first file found (see above). When no file
    // is found or it cannot be read, the settings are empty and one line says so on stderr.
    static const EditionSettings& shared();

    // Reads a settings file; absent when it is missing or not valid JSON.
    static std::optional<EditionSettings> load(const std::filesystem::path& file);
    // The candidate files, in lookup order (absent entries skipped); the development entries only
    // when `developmentSettings` is true (by default: when this build honours them).
    static std::vector<std::filesystem::path> candidateFiles(bool developmentSettings);
    static std::vector<std::filesystem::path> candidateFiles();

    // The OAuth client of a stage; empty texts when the settings lack it.
    OAuthClient oauthClient(AppEnvironmentType stage) const;
    // A named section (for example "crashReporting"); an empty object when absent.
    nlohmann::json section(const std::string& name) const;

    const std::optional<std::filesystem::path>& source() const { return source_; }

private:
    nlohmann::json document_;
    std::optional<std::filesystem::path> source_;
};

}  // namespace tessel
