#include "Domain/Coding/CodingPath.h"

namespace tessel::coding {

void CodingPath::append(std::string& out) const {
    if (parent_ == nullptr) return;
    parent_->append(out);
    if (isIndex_) {
        out += '[';
        out += std::to_string(index_);
        out += ']';
        return;
    }
    if (!out.empty()) out += '.';
    out += key_;
}

std::string CodingPath::toString() const {
    std::string out;
    append(out);
    return out;
}

}  // namespace tessel::coding
