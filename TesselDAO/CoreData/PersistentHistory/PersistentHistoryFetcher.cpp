/*
 * Asks the context for the transactions that follow the anchor number, with a filter built from
 * that context's own author and name.
 */
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryFetcher.h"

namespace tessel::dao {

PersistentHistoryFetcher::Error::Error(Case c)
    : platform::foundation::Error("tessel.PersistentHistoryFetcher.Error", static_cast<std::int64_t>(c),
                                  "The history result is not a list of transactions.") {}

std::shared_ptr<const platform::foundation::Error> PersistentHistoryFetcher::Error::clone() const {
    // Copies as the concrete Error, so a holder of the base type keeps the full object.
    return std::make_shared<Error>(*this);
}

std::vector<platform::store::HistoryTransaction> PersistentHistoryFetcher::fetch() const {
    platform::store::HistoryFilter filter{context.transactionAuthor, context.name};
    return context.fetchHistory(fromTransactionNumber, filter);
}

}  // namespace tessel::dao
