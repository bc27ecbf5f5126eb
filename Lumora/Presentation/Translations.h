#pragma once
// The application's translation catalogue: every user-visible text is looked up by its key in
// the compiled catalogue (context "Localizable"); a key the catalogue lacks is shown as it is.
// Installing it also routes the shared library's localized() through it.

#include <QtCore/QString>
#include <string_view>

class QCoreApplication;

namespace tessel {

inline constexpr const char* kLocalizableContext = "Localizable";

// Loads the catalogue for the user's language (English when there is none) into `application`.
// False when no catalogue could be loaded; texts then show their keys.
bool installTranslations(QCoreApplication& application);

// The text of `key`, or the key itself. Keys with placeholders use %1, %2: fill them with arg().
QString localizedString(std::string_view key);

}  // namespace tessel
