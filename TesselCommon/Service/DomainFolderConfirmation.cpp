/*
 * Answers a confirmation without showing it: the result is 1001, which confirmMigration and
 * confirmImport both treat as a refusal.
 */
#include "Service/DomainFolderConfirmation.h"

namespace tessel {

namespace {
class DecliningPresenter final : public ConfirmationPresenter {
public:
    long runModal(const ConfirmationAlert&) override { return kFirstButtonResponse + 1; }
};
}  // namespace

std::shared_ptr<ConfirmationPresenter> ConfirmationPresenterKey::liveValue() {
    return std::make_shared<DecliningPresenter>();
}

}  // namespace tessel
