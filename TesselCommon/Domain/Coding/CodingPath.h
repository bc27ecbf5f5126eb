#pragma once
// Where a decoder stands inside a JSON document ("rootItem.size", "items[2].id"). Each level lives
// on the decoder's stack and points at its holder, so nothing is built until an error names it.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::coding {

class CodingPath {
public:
    CodingPath() = default;
    CodingPath(const CodingPath& parent, std::string_view key) : parent_(&parent), key_(key) {}
    CodingPath(const CodingPath& parent, std::size_t index)
        : parent_(&parent), index_(index), isIndex_(true) {}

    // A level must not outlive its holder: copying would keep a pointer to a finished frame.
    CodingPath(const CodingPath&) = delete;
    CodingPath& operator=(const CodingPath&) = delete;

    bool isRoot() const noexcept { return parent_ == nullptr; }

    // Dotted keys and bracketed indices; the document itself is "".
    std::string toString() const;

private:
    void append(std::string& out) const;

    const CodingPath* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

}  // namespace tessel::coding
