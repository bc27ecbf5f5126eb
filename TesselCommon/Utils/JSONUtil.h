#pragma once
// Decoding of a JSON body into any payload type with the default strict coding.

#include <cstddef>
#include <span>
#include <string_view>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct JSONUtil {
    // The decoded value; the decoder's error (coding::DecodingError) passes on unchanged.
    template <class T>
    static T decode(std::span<const std::byte> data) {
        return coding::decodeData<T>(data);
    }
    template <class T>
    static T decode(std::string_view data) {
        return coding::decodeData<T>(data);
    }
};

}  // namespace tessel
