#pragma once
// The table both transfer tabs show: one row per record, newest first as the request sorts
// them, read-only, with no sorting by column header.

#include <QtWidgets/QTableView>

#include "Feature/TransferCenter/TransferRecordsModel.h"

namespace tessel {

class TransferTableView : public QTableView {
    Q_OBJECT
public:
    TransferTableView(std::shared_ptr<platform::store::PersistentContainer> container,
                      std::vector<TransferColumn> columns, platform::store::FetchRequest operations,
                      QWidget* parent = nullptr);

    TransferRecordsModel& records() { return *model_; }

private:
    TransferRecordsModel* model_;
};

}  // namespace tessel
