#pragma once
// The transfer window's content: a picker of the two tabs, the selected tab's table, and a search
// field in the tool bar that narrows both tables to the records whose name or folder holds the
// text, ignoring case and accents. Each opening starts on the operations with an empty search;
// switching tabs keeps the search.

#include <QtWidgets/QMainWindow>
#include <memory>
#include <optional>
#include <string>

#include "Feature/TransferCenter/TransferCenterViewTab.h"
#include "Feature/TransferCenter/TransferTableView.h"
#include "Store/PersistentContainer.h"
#include "Store/Predicate.h"

class QLineEdit;
class QTabBar;
class QVBoxLayout;

namespace tessel {

class TransferCenterView : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kPickerPadding = 8;

    explicit TransferCenterView(std::shared_ptr<platform::store::PersistentContainer> container,
                                QWidget* parent = nullptr);

    // None for an empty text: every record is listed.
    static std::optional<platform::store::Predicate> searchPredicate(const std::string& searchText);
    // The selected tab's records matching the search, newest first.
    static platform::store::FetchRequest fetchRequest(TransferCenterViewTab tab,
                                                      const std::string& searchText);

    TransferCenterViewTab selected() const { return selected_; }
    void setSelected(TransferCenterViewTab tab);
    const std::string& searchText() const { return searchText_; }
    void setSearchText(const std::string& text);

    // The table shown now.
    TransferTableView& table() { return *table_; }
    QLineEdit* searchField() const { return searchField_; }

private:
    void showTable();

    std::shared_ptr<platform::store::PersistentContainer> container_;
    TransferCenterViewTab selected_ = TransferCenterViewTab::operationHistory;
    std::string searchText_;
    QTabBar* picker_;
    QLineEdit* searchField_;
    QVBoxLayout* column_;
    TransferTableView* table_ = nullptr;
};

}  // namespace tessel
