#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "Foundation/Localization.h"
#include "LumoraTestSupport.h"
#include "Presentation/ErrorTexts.h"
#include "Presentation/Translations.h"
#include "Utils/StringExtensions.h"

namespace tessel {
namespace {

class ErrorTextsTest : public testing::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(installTranslations(*QCoreApplication::instance()));
    }
};

TEST_F(ErrorTextsTest, EachCaseShowsTheEnglishTextOfItsKey) {
    struct Case {
        CommonError::Case errorCase;
        const char* key;
    };
    const Case cases[] = {
        {CommonError::banishedDevice, "common_error_banished_device"},
        {CommonError::emptyData, "Error"},
        {CommonError::emptyFile, "Error"},
        {CommonError::existingFolderName, "error_existing_folder_name"},
        {CommonError::expiredToken, "common_error_expired_token"},
        {CommonError::fileSizeInvalid, "common_error_fileSizeInvalid"},
        {CommonError::invalidFilename, "common_error_invalidFilename"},
        {CommonError::invalidToken, "Error"},
        {CommonError::maxDevices, "common_error_max_devices"},
        {CommonError::noItem, "common_error_no_item"},
        {CommonError::notValideFolderName, "error_not_valid_folder_name"},
        {CommonError::noURL, "Error"},
        {CommonError::waitingValidationDevice, "common_error_max_waiting_validation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(errorDescriptionKey(c.errorCase), c.key);
        const std::string text = errorDescription(CommonError(c.errorCase));
        EXPECT_EQ(text, localized(c.key));
        EXPECT_NE(text, c.key) << "the catalogue has an English text for every error key";
    }
    EXPECT_EQ(errorDescription(CommonError::noURL), "An error occurred.");
    EXPECT_NE(errorDescription(CommonError::invalidToken), errorDescription(CommonError::expiredToken));
}

TEST_F(ErrorTextsTest, AKeyMissingFromTheCatalogueShowsTheKey) {
    platform::foundation::setMainStringsLookup([](std::string_view) { return std::nullopt; });
    EXPECT_EQ(errorDescription(CommonError::noItem), "common_error_no_item");
    EXPECT_EQ(localizedDescription(CommonError(CommonError::noURL)), "Error");
    EXPECT_EQ(localizedString("no such key %1").arg("x").toStdString(), "no such key x");
}

TEST_F(ErrorTextsTest, TheAlertShowsTheTextOfTheErrorAsPresented) {
    presentError(CommonError(CommonError::noURL));
    // Caught as the base error object, the shared error still shows its own text.
    try {
        throw CommonError(CommonError::noItem);
    } catch (const platform::foundation::Error& error) {
        presentError(error);
    }
    presentError(platform::foundation::Error("NSURLErrorDomain", -1009,
                                             "The Internet connection appears to be offline."));
    presentError(platform::foundation::Error("NSCocoaErrorDomain", 4, ""));
    presentError(std::runtime_error("disk full"));
    EXPECT_EQ(errors->messages, (std::vector<std::string>{
                                    "An error occurred.",
                                    "The item could not be found.",
                                    "The Internet connection appears to be offline.",
                                    "Error Domain=NSCocoaErrorDomain Code=4",
                                    "disk full",
                                }));
}

TEST_F(ErrorTextsTest, PlaceholderTextsTakeTheirArgument) {
    EXPECT_EQ(localizedString("Open the %1 folder").arg("Lumora"), "Open the Lumora folder");
    EXPECT_EQ(localizedString("onboarding_files").arg("Lumora").contains("Lumora"), true);
    EXPECT_EQ(localizedString("PreferencesMainMenu"), QString::fromUtf8("Preferences…"));
}

}  // namespace
}  // namespace tessel
