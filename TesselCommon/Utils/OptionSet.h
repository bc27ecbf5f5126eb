#pragma once
// Copies of option sets without one element.

#include <set>
#include <type_traits>

namespace tessel {

// For a bit-mask option set (a type with & and ~): the set without `element`'s bits. Removing an
// element that is not in the set gives an equal set; the argument is unchanged.
template <class Set, class Element>
requires requires(Set set, Element element) {
    static_cast<Set>(set & ~element);
}
Set removing(const Set& set, const Element& element) {
    return static_cast<Set>(set & ~element);
}

template <class T>
std::set<T> removing(std::set<T> set, const T& element) {
    set.erase(element);
    return set;
}

}  // namespace tessel
