/*
 * Fetches the storage figures in a task and turns each accepted answer into numbers and a legend.
 * refresh numbers its requests, its success callback decides whether the answer is still current,
 * and apply stores it and emits changed for the views.
 */
#include "Feature/SpaceUsage/SpaceUsageViewModel.h"

#include <QtCore/QPointer>
#include <algorithm>

#include "Foundation/ByteCountFormatter.h"
#include "Presentation/AsyncTask.h"

namespace tessel {

namespace {

QString byteCount(std::int64_t bytes) {
    // A figure below zero (a bin counted larger than the used space, use beyond the quota)
    // reads as nothing rather than as a negative size.
    return QString::fromStdString(platform::foundation::binaryByteCountString(
        static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0))));
}

}  // namespace

SpaceUsageViewModel::SpaceUsageViewModel(QObject* parent) : QObject(parent) {}

void SpaceUsageViewModel::refresh(std::function<void(std::exception_ptr)> completion) {
    const std::uint64_t number = ++refreshesStarted_;
    QPointer<SpaceUsageViewModel> model(this);
    auto useCase = getSpaceUsageUseCase.get();
    AsyncTask::start<SpaceUsage>([useCase](std::stop_token stop) { return (*useCase)(stop); },
                                 [model, number, completion](SpaceUsage usage) {
                                     // If refreshes 1 and 2 overlap and 2 answers first,
                                     // lastApplied_ becomes 2 and answer 1 is dropped. If 2 fails
                                     // instead, lastApplied_ is untouched and answer 1 still
                                     // counts.
                                     if (model && number > model->lastApplied_) {
                                         model->lastApplied_ = number;
                                         model->apply(usage);
                                     }
                                     // Runs for a dropped answer too, and even when the model is
                                     // gone, so a caller always hears of success.
                                     if (completion) completion(nullptr);
                                 },
                                 [completion](std::exception_ptr error) {
                                     if (completion) completion(error);
                                 });
}

void SpaceUsageViewModel::apply(const SpaceUsage& usage) {
    // The service's used figure includes the bin. With 70 used, 20 in the bin and a maximum of
    // 100, the legend reads 50 used, 20 trash and 30 available.
    usedSpace_ = usage.usedSpace - usage.binSpace;
    binSpace_ = usage.binSpace;
    totalSpace_ = usage.maxSpace;
    std::vector<design::SpaceUsageCategoryViewModel> legend{
        {QStringLiteral("Used"), byteCount(usedSpace_), design::spaceUsageGreen()},
        {QStringLiteral("Trash"), byteCount(binSpace_), design::spaceUsageRed()},
    };
    if (totalSpace_ >= 1)
        legend.push_back({QStringLiteral("Available"), byteCount(usage.maxSpace - usage.usedSpace),
                          design::spaceUsageGray()});
    categories_ = std::move(legend);
    emit changed();
}

}  // namespace tessel
