#include "Presentation/Translations.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QTranslator>
#include <memory>

#include "Foundation/Localization.h"
#include "Utils/StringExtensions.h"

namespace tessel {

bool installTranslations(QCoreApplication& application) {
    // Shared with the lookup, which other threads may call until the process ends, so the
    // catalogue outlives the application object.
    auto translator = std::make_shared<QTranslator>();
    // The user's language first, English as the fallback, since every key has an English text.
    if (!translator->load(QLocale(), "lumora", "_", ":/i18n") && !translator->load(":/i18n/lumora_en.qm"))
        return false;
    application.installTranslator(translator.get());
    platform::foundation::setMainStringsLookup(
        [translator](std::string_view key) -> std::optional<std::string> {
            const std::string source(key);
            QString text = translator->translate(kLocalizableContext, source.c_str());
            if (text.isEmpty()) return std::nullopt;
            return text.toStdString();
        });
    return true;
}

QString localizedString(std::string_view key) {
    return QString::fromStdString(localized(key));
}

}  // namespace tessel
