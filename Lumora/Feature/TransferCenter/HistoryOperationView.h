#pragma once
// The "All my operations" table: date, operation, name and folder of every synchronised
// operation the request selects.

#include "Feature/TransferCenter/TransferTableView.h"

namespace tessel {

class HistoryOperationView : public TransferTableView {
public:
    HistoryOperationView(std::shared_ptr<platform::store::PersistentContainer> container,
                         platform::store::FetchRequest operations, QWidget* parent = nullptr)
        : TransferTableView(std::move(container),
                            {TransferColumn::date, TransferColumn::operation, TransferColumn::name,
                             TransferColumn::location},
                            std::move(operations), parent) {}
};

}  // namespace tessel
