/*
 * Maps each target to its fixed strings; the raw value spells the extension "appExtension" but its
 * author is "app_extension", which appTargetFromString does not accept, so the two are not
 * interchangeable.
 */
#include "TesselDAO/AppTarget.h"

namespace tessel::dao {

std::string toString(AppTarget target) {
    return target == AppTarget::app ? "app" : "appExtension";
}

std::optional<AppTarget> appTargetFromString(std::string_view raw) {
    if (raw == "app") return AppTarget::app;
    if (raw == "appExtension") return AppTarget::appExtension;
    return std::nullopt;
}

std::string viewContextName(AppTarget target) {
    return target == AppTarget::app ? "view_context_app" : "view_context_app_extension";
}

std::string transactionAuthor(AppTarget target) {
    return target == AppTarget::app ? "app" : "app_extension";
}

}  // namespace tessel::dao
