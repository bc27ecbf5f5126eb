#pragma once
// The "Unsynchronized files" table: like the operations, plus what holds each item back (its
// error, or that it waits or is under way).

#include "Feature/TransferCenter/TransferTableView.h"

namespace tessel {

class UnsyncedItemsView : public TransferTableView {
public:
    UnsyncedItemsView(std::shared_ptr<platform::store::PersistentContainer> container,
                      platform::store::FetchRequest operations, QWidget* parent = nullptr)
        : TransferTableView(std::move(container),
                            {TransferColumn::date, TransferColumn::operation, TransferColumn::name,
                             TransferColumn::location, TransferColumn::information},
                            std::move(operations), parent) {}
};

}  // namespace tessel
