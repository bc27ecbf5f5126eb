/*
 * Ties the tab picker and the search field to one table at a time. User input and calls from code
 * both pass through setSelected or setSearchText, which bring the stored state and the widget into
 * step. A tab change builds a new table, while a search change only hands the present table a new
 * request.
 */
#include "Feature/TransferCenter/TransferCenterView.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

#include "Feature/TransferCenter/HistoryOperationView.h"
#include "Feature/TransferCenter/UnsyncedItemsView.h"
#include "Presentation/Translations.h"

namespace tessel {

using platform::store::FetchRequest;
using platform::store::Predicate;

std::optional<Predicate> TransferCenterView::searchPredicate(const std::string& searchText) {
    if (searchText.empty()) return std::nullopt;
    return Predicate::containsIgnoringCaseAndDiacritics("name", searchText) ||
           Predicate::containsIgnoringCaseAndDiacritics("directoryName", searchText);
}

FetchRequest TransferCenterView::fetchRequest(TransferCenterViewTab tab, const std::string& searchText) {
    return FetchRequest{
        .entityName = tab == TransferCenterViewTab::operationHistory ? "OperationHistory" : "UnsyncedItem",
        .predicate = searchPredicate(searchText),
        .sortDescriptors = {{"dateUtc", false}},
        .fetchLimit = 0,
    };
}

TransferCenterView::TransferCenterView(std::shared_ptr<platform::store::PersistentContainer> container,
                                       QWidget* parent)
    : QMainWindow(parent),
      container_(std::move(container)),
      picker_(new QTabBar),
      searchField_(new QLineEdit),
      column_(new QVBoxLayout) {
    setWindowTitle(localizedString("Notification Center"));

    auto* toolBar = new QToolBar(this);
    toolBar->setMovable(false);
    toolBar->setFloatable(false);
    // The main window's context menu offers this action; disabled, it cannot hide the tool bar and
    // the search field with it.
    toolBar->toggleViewAction()->setEnabled(false);
    // An empty widget that takes the spare width and so pushes the search field to the far end.
    auto* gap = new QWidget(toolBar);
    gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolBar->addWidget(gap);
    searchField_->setObjectName("search");
    searchField_->setPlaceholderText(localizedString("Search"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setMinimumWidth(220);
    searchField_->setMaximumWidth(280);
    toolBar->addWidget(searchField_);
    addToolBar(Qt::TopToolBarArea, toolBar);

    // Added in array order, because the picker's index is used below as an index into the same
    // array.
    for (auto tab : kAllTransferCenterViewTabs) picker_->addTab(localizedString(labelKey(tab)));
    picker_->setExpanding(false);
    picker_->setDrawBase(false);
    picker_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* pickerRow = new QHBoxLayout;
    pickerRow->setContentsMargins(0, kPickerPadding, 0, kPickerPadding);
    pickerRow->addStretch(1);
    pickerRow->addWidget(picker_);
    pickerRow->addStretch(1);

    auto* central = new QWidget(this);
    central->setLayout(column_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    column_->addLayout(pickerRow);
    setCentralWidget(central);

    // Connected only after the tabs exist: QTabBar emits currentChanged for the first tab added,
    // which would build a table there and a second one at the end of the constructor.
    connect(picker_, &QTabBar::currentChanged, this,
            [this](int index) { setSelected(kAllTransferCenterViewTabs[static_cast<size_t>(index)]); });
    connect(searchField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { setSearchText(text.toStdString()); });
    showTable();
}

void TransferCenterView::setSelected(TransferCenterViewTab tab) {
    if (tab == selected_ && table_) return;
    // Stored before the picker moves, since setCurrentIndex calls back into this method. Going
    // from operations to unsynced files in code, the picker changes from 0 to 1, the nested call
    // finds the tab already selected and returns, and the table is built once.
    selected_ = tab;
    const int index = tab == TransferCenterViewTab::operationHistory ? 0 : 1;
    if (picker_->currentIndex() != index) picker_->setCurrentIndex(index);
    showTable();
}

void TransferCenterView::setSearchText(const std::string& text) {
    if (text == searchText_) return;
    // Stored first for the same reason: setText comes back here through textChanged and must find
    // the text unchanged.
    searchText_ = text;
    if (searchField_->text().toStdString() != text) searchField_->setText(QString::fromStdString(text));
    table_->records().setFetchRequest(fetchRequest(selected_, searchText_));
}

void TransferCenterView::showTable() {
    // Only the shown table reads the store and follows its changes.
    if (table_) {
        column_->removeWidget(table_);
        // Deleted at once, which also destroys its child model and ends that model's merge
        // subscription before the next table is built.
        delete table_;
    }
    if (selected_ == TransferCenterViewTab::operationHistory)
        table_ = new HistoryOperationView(container_, fetchRequest(selected_, searchText_));
    else
        table_ = new UnsyncedItemsView(container_, fetchRequest(selected_, searchText_));
    // The layout gives the table to the central widget as its parent, and the stretch of 1 gives
    // it the height the picker row leaves.
    column_->addWidget(table_, 1);
}

}  // namespace tessel
