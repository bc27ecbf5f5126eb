/*
 * Follows an error from its case to its catalogue key, from the key to the English text, and from
 * there to the alert, whose messages the errors double records. The fixture installs the
 * translations first, because a key without a translation is shown as it stands. The longest test
 * goes through a whole sign-in with a failure planted in the auth double, and expects the same
 * texts to come out at the end.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "Foundation/Localization.h"
#include "LumoraTestSupport.h"
#include "Presentation/ErrorTexts.h"
#include "Presentation/TesselApp.h"
#include "Presentation/Translations.h"
#include "SignInTestSupport.h"
#include "TesselAuth/SignInViewModel.h"
#include "Utils/StringExtensions.h"
#include "WindowTestSupport.h"

namespace tessel {
namespace {

class ErrorTextsTest : public testing::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // A fatal failure in the set-up keeps the test body from running, so no test compares
        // texts without a catalogue.
        ASSERT_TRUE(installTranslations(*QCoreApplication::instance()));
    }
};

TEST_F(ErrorTextsTest, EachCaseShowsTheEnglishTextOfItsKey) {
    struct Case {
        CommonError::Case errorCase;
        const char* key;
    };
    // Four of the cases share the general key "Error": emptyData, emptyFile, invalidToken and
    // noURL. The other keys follow no single pattern, waitingValidationDevice for instance uses
    // common_error_max_waiting_validation, so each is written out and cannot be derived from the
    // name of its case.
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
        // Equality alone would also hold for a missing translation, since both sides would fall
        // back to the key; the next check excludes that.
        EXPECT_EQ(text, localized(c.key));
        EXPECT_NE(text, c.key) << "the catalogue has an English text for every error key";
    }
    EXPECT_EQ(errorDescription(CommonError::noURL), "An error occurred.");
    EXPECT_NE(errorDescription(CommonError::invalidToken), errorDescription(CommonError::expiredToken));
}

TEST_F(ErrorTextsTest, AKeyMissingFromTheCatalogueShowsTheKey) {
    // From here on no key has a translation, which forces the fallback to the key for both ways of
    // describing an error.
    platform::foundation::setMainStringsLookup([](std::string_view) { return std::nullopt; });
    EXPECT_EQ(errorDescription(CommonError::noItem), "common_error_no_item");
    EXPECT_EQ(localizedDescription(CommonError(CommonError::noURL)), "Error");
    // The fallback text is still a usable pattern: the argument replaces %1 in the key itself.
    EXPECT_EQ(localizedString("no such key %1").arg("x").toStdString(), "no such key x");
}

TEST_F(ErrorTextsTest, TheAlertShowsTheTextOfTheErrorAsPresented) {
    presentError(CommonError(CommonError::noURL));
    // Caught as the base error object, the shared error still shows its own text.
    try {
        // Catching by reference keeps the object's real type, so its own text can still be found.
        // Catching by value would slice it down to the base class.
        throw CommonError(CommonError::noItem);
    } catch (const platform::foundation::Error& error) {
        presentError(error);
    }
    presentError(platform::foundation::Error("NSURLErrorDomain", -1009,
                                             "The Internet connection appears to be offline."));
    // An empty description falls back to the domain and the code, giving "Error
    // Domain=NSCocoaErrorDomain Code=4" below.
    presentError(platform::foundation::Error("NSCocoaErrorDomain", 4, ""));
    // A plain standard exception has neither domain nor code and is shown by its what() text.
    presentError(std::runtime_error("disk full"));
    EXPECT_EQ(errors->messages, (std::vector<std::string>{
                                    "An error occurred.",
                                    "The item could not be found.",
                                    "The Internet connection appears to be offline.",
                                    "Error Domain=NSCocoaErrorDomain Code=4",
                                    "disk full",
                                }));
}

// The service refuses the sign-in (the token's check answers with the device's or the token's
// state): the alert says why in the application's English, never the error's generic description.
TEST_F(ErrorTextsTest, ASignInTheServiceRefusesShowsTheTextOfItsError) {
    // Must come before the installs below, because it registers the live values; in the opposite
    // order they would replace the test environment.
    TesselApp::installAppDependencies();
    auto& registry = ServiceRegistry::shared();
    // The tests' own doubles again, over the application's live values.
    registry.install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>());
    registry.install<ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
    auto session = std::make_shared<testing::WebAuthenticationSessionFake>();
    AuthenticationURLBuilder builder;
    // One model and one session serve all rows, so each row also shows that a refused sign-in
    // leaves the model ready for the next attempt.
    auto model = std::make_shared<SignInViewModel>();

    struct Case {
        // clone() gives a shared copy held by its base type that still knows it is a CommonError,
        // which the choice of text depends on.
        std::shared_ptr<const platform::foundation::Error> failure;
        const char* shown;
    };
    const Case cases[] = {
        {CommonError(CommonError::maxDevices).clone(),
         "You have reached the maximum number of computers for your account."},
        {CommonError(CommonError::banishedDevice).clone(),
         "This computer has been removed from your account. Sign in again to synchronise it."},
        {CommonError(CommonError::waitingValidationDevice).clone(),
         "This computer is waiting to be validated for your account."},
        {CommonError(CommonError::expiredToken).clone(), "Your session has expired. Please sign in again."},
        {CommonError(CommonError::invalidToken).clone(), "An error occurred."},
        {CommonError(CommonError::emptyData).clone(), "An error occurred."},
        {CommonError(CommonError::emptyFile).clone(), "An error occurred."},
        {CommonError(CommonError::noURL).clone(), "An error occurred."},
        {CommonError(CommonError::noItem).clone(), "The item could not be found."},
        {CommonError(CommonError::existingFolderName).clone(), "A folder with this name already exists."},
        {CommonError(CommonError::notValideFolderName).clone(), "This folder name is not valid."},
        {CommonError(CommonError::fileSizeInvalid).clone(), "This file is too big to be synchronised."},
        {CommonError(CommonError::invalidFilename).clone(), "This file name is not allowed."},
        // Errors of other kinds keep their own description.
        {platform::foundation::Error("NSURLErrorDomain", -1004, "Could not connect to the server.").clone(),
         "Could not connect to the server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // The double keeps collecting messages, so without this the second row would find two.
        errors->messages.clear();
        // Planted before the sign-in begins, so that the authentication step meets it once the
        // browser part has finished.
        auth->authenticationFailure = c.failure;
        std::vector<bool> outcomes;
        model->signIn(session, builder, [&](bool loggedIn) { outcomes.push_back(loggedIn); }, {});
        // signIn returns while the web session is still open, and finish() needs a pending session
        // to complete.
        ASSERT_TRUE(session->pending);
        // The callback address carries a code and a state, so the browser part succeeds and the
        // refusal comes from the authentication after it.
        session->finish("lumora://oauth-callback?code=c&state=s");
        // The rest completes through events. Messages and outcomes are read only once the model
        // has left its signing-in state, when both should be final.
        ASSERT_TRUE(testing::processEventsUntil([&] { return !model->isSigningIn(); }));
        EXPECT_EQ(errors->messages, std::vector<std::string>{c.shown});
        // The completion is expected exactly once, with false, so a failure is reported to the
        // caller as well as shown.
        EXPECT_EQ(outcomes, std::vector<bool>{false});
    }
}

TEST_F(ErrorTextsTest, PlaceholderTextsTakeTheirArgument) {
    // A key may be the English sentence with its placeholder, as here, or a symbolic name as in
    // the next line, whose translation must then contain the placeholder for the argument to
    // appear.
    EXPECT_EQ(localizedString("Open the %1 folder").arg("Lumora"), "Open the Lumora folder");
    EXPECT_EQ(localizedString("onboarding_files").arg("Lumora").contains("Lumora"), true);
    // The ellipsis is a single character outside ASCII, so the expected text is decoded explicitly
    // as UTF-8.
    EXPECT_EQ(localizedString("PreferencesMainMenu"), QString::fromUtf8("Preferences…"));
}

}  // namespace
}  // namespace tessel
