/*
 * Holds a snapshot of the fetched records and computes table cells from it on demand.
 * Construction, a new request and a merge in the store all lead to refetch, which replaces the
 * whole snapshot inside a model reset. The merge callback never touches the rows itself; it only
 * queues a refetch, using flags that are shared so they can outlast the model.
 */
#include "Feature/TransferCenter/TransferRecordsModel.h"

#include <QtCore/QDateTime>
#include <QtCore/QLocale>

#include "DI/ServiceRegistry.h"
#include "Managers/ApplicationKey.h"
#include "Presentation/Translations.h"

namespace tessel {

using platform::store::ManagedObject;

TransferRecordsModel::TransferRecordsModel(std::shared_ptr<platform::store::PersistentContainer> container,
                                           std::vector<TransferColumn> columns,
                                           platform::store::FetchRequest request, QObject* parent)
    : QAbstractTableModel(parent),
      container_(std::move(container)),
      columns_(std::move(columns)),
      request_(std::move(request)) {
    // The callbacks hold the model as a bare pointer, so they carry this weak reference to learn
    // whether it still exists. The queued flag is shared instead, because it is written even after
    // the model is gone.
    std::weak_ptr<bool> alive = alive_;
    auto queued = queued_;
    auto app = ServiceRegistry::shared().get<ApplicationKey>();
    // Merges arrive on the history queue's thread; the rows are read again on the main thread.
    subscription_ = container_->viewContext().addMergeSubscriber(
        [alive, queued, app, this](const std::vector<platform::store::HistoryTransaction>&) {
            // exchange returns the earlier value, so only the merge that turns the flag from false
            // to true queues work. Three merges before the main thread gets its turn cause one
            // refetch.
            if (queued->exchange(true)) return;
            app->async([alive, queued, this] {
                // Cleared before reading, so that a merge arriving during the fetch queues another
                // one; cleared afterwards, that change could go unseen.
                queued->store(false);
                if (alive.lock()) refetch();
            });
        });
    // The first read follows the subscription, so a merge landing between the two still brings a
    // second read.
    refetch();
}

TransferRecordsModel::~TransferRecordsModel() {
    // A refetch already queued cannot be withdrawn; with this reference dropped it runs without
    // touching the model.
    alive_.reset();
    container_->viewContext().removeMergeSubscriber(subscription_);
}

void TransferRecordsModel::setFetchRequest(platform::store::FetchRequest request) {
    request_ = std::move(request);
    refetch();
}

void TransferRecordsModel::refetch() {
    // Filled before the reset begins, so the old rows stay in place during the read. If the fetch
    // throws, this stays empty, and the reset and the refreshed signal still follow.
    std::vector<ManagedObject> records;
    try {
        auto& context = container_->viewContext();
        records = context.performAndWaitReading([&] { return context.fetch(request_); });
    } catch (const std::exception&) {
        // The window shows no error: a table that cannot be read is empty until the next change.
    }
    beginResetModel();
    records_ = std::move(records);
    endResetModel();
    emit refreshed();
}

int TransferRecordsModel::rowCount(const QModelIndex& parent) const {
    // A cell has no children in a flat table, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(records_.size());
}

int TransferRecordsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TransferRecordsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const auto column = columns_[static_cast<size_t>(index.column())];
    const auto& record = records_[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole) return cellText(record, column);
    // A long name or folder path is cut in the cell; the whole text shows under the pointer.
    if (role == Qt::ToolTipRole && column != TransferColumn::date) return cellText(record, column);
    return {};
}

QVariant TransferRecordsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount())
        return {};
    switch (columns_[static_cast<size_t>(section)]) {
        case TransferColumn::date:
            return localizedString("Date");
        case TransferColumn::operation:
            return localizedString("Operation");
        case TransferColumn::name:
            return localizedString("Name");
        case TransferColumn::location:
            return localizedString("Location");
        case TransferColumn::information:
            return localizedString("Information");
    }
    return {};
}

QString TransferRecordsModel::dateText(platform::foundation::Date date) {
    const QLocale locale;
    // Qt counts in milliseconds: 90 seconds become 90000, and any fraction of a millisecond is cut
    // off.
    const auto milliseconds = static_cast<qint64>(platform::foundation::unixSeconds(date) * 1000.0);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
    // For example "dd/MM/yyyy HH:mm" becomes "dd/MM/yyyy HH:mm:ss". The replacement is
    // case-sensitive, so the month's "MM" is left alone.
    QString format = locale.dateTimeFormat(QLocale::ShortFormat);
    // The short form of most locales stops at the minutes; the seconds tell apart the many
    // operations of one minute.
    if (!format.contains(QLatin1Char('s'))) format.replace(QStringLiteral("mm"), QStringLiteral("mm:ss"));
    return locale.toString(local, format);
}

std::string TransferRecordsModel::informationKey(const ManagedObject& record) {
    // A missing error text and an empty one both count as no error, and a real one wins over
    // isPending.
    const auto errorText = record.text("errorText").value_or("");
    if (!errorText.empty()) return errorText;
    return record.boolean("isPending") ? "Pending" : "In progress";
}

QString TransferRecordsModel::cellText(const ManagedObject& record, TransferColumn column) {
    switch (column) {
        case TransferColumn::date: {
            const auto date = record.date("dateUtc");
            // A record without a date gets an empty cell.
            return date ? dateText(*date) : QString();
        }
        case TransferColumn::operation:
            // The stored kind is a catalogue key and is translated; the name and folder below are
            // shown as stored.
            return localizedString(record.text("actionKind").value_or(""));
        case TransferColumn::name:
            return QString::fromStdString(record.text("name").value_or(""));
        case TransferColumn::location:
            return QString::fromStdString(record.text("directoryName").value_or(""));
        case TransferColumn::information:
            return localizedString(informationKey(record));
    }
    return {};
}

}  // namespace tessel
