#pragma once
// The records of the partner configuration that declare no field. The service fills their keys
// with values of varying shapes (objects, arrays, texts, null), none of which we read, so any value
// is accepted and nothing in it can fail; encoding writes {}.
//
// A required key of such a record must still be present, even with null; under an optional key an
// absent key or null gives no record and any other value gives one.

#include <concepts>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

// Base of every field-less record, so that the codec below applies to it.
struct EmptyRecord {};

template <class T>
concept EmptyRecordType = std::derived_from<T, EmptyRecord> && std::is_empty_v<T>;

}  // namespace tessel

namespace tessel::coding {

template <EmptyRecordType T>
struct Codec<T> {
    static constexpr bool acceptsNull = true;
    static T decode(const Json& /*value*/, const CodingPath& /*path*/) { return T{}; }
    static Json encode(const T& /*value*/) { return Json::object(); }
};

}  // namespace tessel::coding
