/*
 * Sets up the read-only table and its starting column widths over a TransferRecordsModel, which is
 * its child and is destroyed with it. Rows keep the order of the fetch request.
 */
#include "Feature/TransferCenter/TransferTableView.h"

#include <QtWidgets/QHeaderView>
#include <algorithm>

#include "Domain/OperationHistory/FileModificationType.h"
#include "Presentation/Translations.h"

namespace tessel {

namespace {

// The widest of the operation texts the window may show, in the user's language: the column
// shows each one whole.
int widestOperationText(const QFontMetrics& metrics) {
    int widest = 0;
    // Walks the kinds by number, so they must run without gaps between these two ends; a kind
    // placed outside them is not measured.
    for (int kind = static_cast<int>(FileModificationType::Kind::fileRenamedOnServer);
         kind <= static_cast<int>(FileModificationType::Kind::filePendingOnSystem); ++kind) {
        const auto text = FileModificationType(static_cast<FileModificationType::Kind>(kind)).actionKind();
        widest = std::max(widest, metrics.horizontalAdvance(localizedString(text)));
    }
    return widest;
}

}  // namespace

// The columns are copied into the model and not moved, because the width loop below reads them
// again.
TransferTableView::TransferTableView(std::shared_ptr<platform::store::PersistentContainer> container,
                                     std::vector<TransferColumn> columns,
                                     platform::store::FetchRequest operations, QWidget* parent)
    : QTableView(parent),
      model_(new TransferRecordsModel(std::move(container), columns, std::move(operations), this)) {
    // Must come before the widths are set: without a model the header has no sections, and
    // setColumnWidth would have no effect.
    setModel(model_);
    setSortingEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    // Cutting in the middle keeps both the start of a long name and its extension visible.
    setTextElideMode(Qt::ElideMiddle);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    // The last column fills the remaining width, so the width given to it below does not decide
    // its final size.
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
        switch (columns[static_cast<size_t>(i)]) {
            case TransferColumn::date:
                setColumnWidth(i, 150);
                break;
            // A widest text of 180 pixels gives a column of 196; one of 120 gives only 136, so the
            // minimum of 150 applies.
            case TransferColumn::operation:
                // The cell's margins on both sides besides the text.
                setColumnWidth(i, std::max(150, widestOperationText(fontMetrics()) + 16));
                break;
            case TransferColumn::name:
                setColumnWidth(i, 170);
                break;
            case TransferColumn::location:
            case TransferColumn::information:
                setColumnWidth(i, 160);
                break;
        }
    }
}

}  // namespace tessel
