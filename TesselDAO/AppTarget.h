#pragma once
// Which of the two processes that share the store a stack or a history observer belongs to: the
// menu-bar application or the sync extension.

#include <optional>
#include <string>
#include <string_view>

namespace tessel::dao {

enum class AppTarget { app, appExtension };

// "app" / "appExtension": the raw value, used in the defaults keys of the history anchors.
std::string toString(AppTarget target);
// Accepts exactly the raw values.
std::optional<AppTarget> appTargetFromString(std::string_view raw);
// "view_context_app" / "view_context_app_extension".
std::string viewContextName(AppTarget target);
// "app" / "app_extension": written into the history of the view context's transactions.
std::string transactionAuthor(AppTarget target);

}  // namespace tessel::dao
