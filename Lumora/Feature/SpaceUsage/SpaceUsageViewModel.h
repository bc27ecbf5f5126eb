#pragma once
// The storage figures of the menu's gauge and their legend, fetched from the account on the
// service. The figures are kept as the service gives them (the gauge clamps what it draws).
// Refreshes may overlap; the one started last wins: an older answer arriving after a newer one
// has been applied is dropped.
//
// Lives on the main thread.

#include <QtCore/QObject>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Domain/Account/EmptyBinUseCase.h"
#include "Domain/Account/GetSpaceUsageUseCase.h"
#include "TesselDesign/SpaceUsageCategoryViewModel.h"

namespace tessel {

class SpaceUsageViewModel : public QObject {
    Q_OBJECT
public:
    explicit SpaceUsageViewModel(QObject* parent = nullptr);

    std::int64_t usedSpace() const { return usedSpace_; }  // live files: used minus bin
    std::int64_t binSpace() const { return binSpace_; }
    std::int64_t totalSpace() const { return totalSpace_; }  // below 1: no quota
    const std::vector<design::SpaceUsageCategoryViewModel>& categories() const { return categories_; }

    // Asks the service for the figures. `completion` runs on the main thread with null after
    // success, or the request's error, the figures then left as they were. A refresh that a
    // newer one has overtaken completes without changing anything.
    void refresh(std::function<void(std::exception_ptr)> completion = {});

    // Takes the figures of one answer.
    void apply(const SpaceUsage& usage);

    Injected<EmptyBinUseCase> emptyBinUseCase;
    Injected<GetSpaceUsageUseCase> getSpaceUsageUseCase;

signals:
    void changed();

private:
    std::int64_t usedSpace_ = 0;
    std::int64_t binSpace_ = 0;
    std::int64_t totalSpace_ = 0;
    std::vector<design::SpaceUsageCategoryViewModel> categories_;
    std::uint64_t refreshesStarted_ = 0;
    std::uint64_t lastApplied_ = 0;
};

}  // namespace tessel
