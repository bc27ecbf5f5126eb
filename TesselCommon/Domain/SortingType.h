#pragma once
// The order of a folder listing. It never travels as JSON; the REST client turns it into the
// listing's sort text.

namespace tessel {

enum class SortingType { name, date, type };

}  // namespace tessel
