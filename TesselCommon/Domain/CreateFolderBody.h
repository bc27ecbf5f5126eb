#pragma once
// The JSON body of the folder creation request: the new folder's name.

#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct CreateFolderBody {
    std::string name;

    bool operator==(const CreateFolderBody&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{coding::required("name", &CreateFolderBody::name)};
    }
};

}  // namespace tessel
