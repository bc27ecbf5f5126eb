#pragma once
// The rows of a transfer table: the records a fetch request selects, read from the store's view
// context, with one column per shown attribute. The rows follow the store: when changes of the
// other process are merged into the view context, the request runs again on the main thread
// (once for a burst of merges). A fetch that fails shows no rows.

#include <QtCore/QAbstractTableModel>
#include <atomic>
#include <memory>
#include <vector>

#include "Foundation/Date.h"
#include "Store/ManagedObject.h"
#include "Store/PersistentContainer.h"
#include "Store/Predicate.h"

namespace tessel {

enum class TransferColumn {
    date,
    operation,
    name,
    location,
    information,
};

class TransferRecordsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    TransferRecordsModel(std::shared_ptr<platform::store::PersistentContainer> container,
                         std::vector<TransferColumn> columns, platform::store::FetchRequest request,
                         QObject* parent = nullptr);
    ~TransferRecordsModel() override;

    // Runs the new request now.
    void setFetchRequest(platform::store::FetchRequest request);
    const platform::store::FetchRequest& fetchRequest() const { return request_; }
    const std::vector<platform::store::ManagedObject>& records() const { return records_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The date as the user's locale writes it in numbers, with the time to the second, in the
    // user's time zone.
    static QString dateText(platform::foundation::Date date);
    // The "Information" cell's catalogue key: the stored error when there is one, else "Pending"
    // for an item waiting its turn, else "In progress".
    static std::string informationKey(const platform::store::ManagedObject& record);
    // The cell of `record` in `column`, translated where the column's texts are keys.
    static QString cellText(const platform::store::ManagedObject& record, TransferColumn column);

signals:
    // The rows were read again.
    void refreshed();

private:
    void refetch();
    void scheduleRefetch();

    std::shared_ptr<platform::store::PersistentContainer> container_;
    std::vector<TransferColumn> columns_;
    platform::store::FetchRequest request_;
    std::vector<platform::store::ManagedObject> records_;
    std::uint64_t subscription_ = 0;
    // Set while a refetch is queued, so a burst of merges reads the rows once.
    std::shared_ptr<std::atomic<bool>> queued_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessel
