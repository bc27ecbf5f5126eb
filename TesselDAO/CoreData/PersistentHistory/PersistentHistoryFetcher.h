#pragma once
// Reads the transactions committed after a given one, oldest first, leaving out those of the
// fetching context's own author and name.

#include <cstdint>
#include <vector>

#include "Foundation/Error.h"
#include "Store/ManagedObjectContext.h"

namespace tessel::dao {

struct PersistentHistoryFetcher {
    class Error final : public platform::foundation::Error {
    public:
        enum class Case : std::int64_t { historyTransactionConvertionFailed = 0 };
        using enum Case;
        Error(Case c);  // NOLINT: implicit, like the other payload-free errors
        std::shared_ptr<const platform::foundation::Error> clone() const override;
    };

    platform::store::ManagedObjectContext& context;
    std::int64_t fromTransactionNumber = 0;

    std::vector<platform::store::HistoryTransaction> fetch() const;
};

}  // namespace tessel::dao
