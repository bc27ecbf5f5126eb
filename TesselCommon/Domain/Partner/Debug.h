#pragma once
// The partner's debug branch: a description of an upload path as the service's own runtime
// reports it. Most of it arrives as values of varying shapes that we carry as empty records.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/EmptyRecord.h"

namespace tessel {

struct FileName final : EmptyRecord {};
struct FileStore final : EmptyRecord {};
struct RootDirectories final : EmptyRecord {};
struct UserPrincipalLookupService final : EmptyRecord {};
struct Parent final : EmptyRecord {};
struct Root final : EmptyRecord {};

struct FileSystem {
    // `fileStores` and `rootDirectories` hold one empty record each, although the service often
    // sends arrays there: whatever stands under the key is carried as the empty record.
    std::optional<FileStore> fileStores;
    bool open = false;
    bool readOnly = false;
    std::optional<RootDirectories> rootDirectories;
    std::string separator;
    UserPrincipalLookupService userPrincipalLookupService;

    static constexpr auto codingFields() {
        using coding::optional;
        using coding::required;
        return std::tuple{optional("fileStores", &FileSystem::fileStores),
                          required("open", &FileSystem::open),
                          required("readOnly", &FileSystem::readOnly),
                          optional("rootDirectories", &FileSystem::rootDirectories),
                          required("separator", &FileSystem::separator),
                          required("userPrincipalLookupService", &FileSystem::userPrincipalLookupService)};
    }
};

struct UploadPath {
    bool absolute = false;
    FileName fileName;
    FileSystem fileSystem;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("absolute", &UploadPath::absolute),
                          required("fileName", &UploadPath::fileName),
                          required("fileSystem", &UploadPath::fileSystem)};
    }
};

struct Debug {
    UploadPath uploadPath;
    std::int64_t nameCount = 0;
    std::optional<Parent> parent;
    std::optional<Root> root;

    static constexpr auto codingFields() {
        using coding::optional;
        using coding::required;
        return std::tuple{required("uploadPath", &Debug::uploadPath),
                          required("nameCount", &Debug::nameCount), optional("parent", &Debug::parent),
                          optional("root", &Debug::root)};
    }
};

}  // namespace tessel
