#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryMerger.h"

#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryFetcher.h"

namespace tessel::dao {

void PersistentHistoryMerger::merge() const {
    auto from = historyTransactionNumber(userDefaults, currentTarget).value_or(0);
    auto transactions = PersistentHistoryFetcher{backgroundContext, from}.fetch();
    if (transactions.empty()) {
        logger.debug("No history transactions found to merge for target " + toString(currentTarget));
        return;
    }
    logger.debug("Merging " + std::to_string(transactions.size()) +
                 " persistent history transactions for target " + toString(currentTarget));
    mergeTransactions(transactions, backgroundContext);
    mergeTransactions(transactions, viewContext);
    const auto& last = transactions.back();
    setHistoryMark(userDefaults, currentTarget, std::make_pair(last.transactionNumber, last.timestamp));
}

void PersistentHistoryMerger::mergeTransactions(
    const std::vector<platform::store::HistoryTransaction>& transactions,
    platform::store::ManagedObjectContext& context) {
    // Every fetch reads the store afresh, so there is nothing cached to refresh: the context
    // only tells its subscribers, who re-read what they show. Delivering a transaction twice is
    // harmless for the same reason.
    context.mergeChanges(transactions);
}

}  // namespace tessel::dao
