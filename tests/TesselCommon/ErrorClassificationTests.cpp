/*
 * Pins how errors from the HTTP client, the URL layer, the file provider and Cocoa domains, task
 * cancellation and CommonError are classified. Small factories build closures that clone a stored
 * error, so one table can hold errors of different dynamic types. The table loops feed these
 * clones first to the yes/no predicates, then to toExtensionError, which turns an error into one
 * in the file provider or Cocoa domain, keeping the input as underlying error when no closer match
 * exists. The remaining tests cover caught exceptions, the status kept inside a wrapped error, and
 * the functions that build file provider errors. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "FileProvider/FileProviderError.h"
#include "Foundation/URLError.h"
#include "Http/HttpError.h"
#include "Utils/CommonError.h"
#include "Utils/ErrorClassification.h"
#include "Utils/FileProviderErrors.h"

namespace tessel {
namespace {

using platform::foundation::CancellationError;
using platform::foundation::Error;
using platform::foundation::kCocoaErrorDomain;
using platform::foundation::kFileProviderErrorDomain;
using platform::foundation::kURLErrorDomain;
using platform::http::HttpError;
namespace urlerror = platform::foundation::urlerror;

using Make = std::function<ErrorPtr()>;

// The closure stores the error as its own type E and clones it on call, so the dynamic type
// survives behind ErrorPtr. Storing a plain Error instead would slice an HttpError or CommonError,
// and the checks that depend on the type would fail. E must be copyable, because std::function
// requires a copyable target.
template <class E>
Make make(E error) {
    return [error] { return error.clone(); };
}
// The status is not the error's code: http(404) and http(500) answer 404 and 500 through
// getHttpCode, while the conversion table expects code 1 in the HTTP domain for a failed
// validation whatever the status.
Make http(std::int64_t status) {
    return make(HttpError::responseValidationFailed(status));
}
// A bare URL error, with nothing around it. Together with wrappedURL it shows which rules look
// only at the outer error.
Make url(std::int64_t code) {
    return make(platform::foundation::makeURLError(code));
}
// The outer error is an HttpError with code 3 in the HTTP domain, and the URL error sits inside
// it. serverUnreachable sees through this wrapper, but the offline and cancelled rules of
// toExtensionError do not.
Make wrappedURL(std::int64_t code) {
    return make(HttpError::sessionTaskFailed(platform::foundation::makeURLError(code)));
}
// Builds a plain Error with no user info, so the answers can rest only on domain and code.
Make fileProvider(std::int64_t code) {
    return make(Error(kFileProviderErrorDomain, code));
}
// Keeps the CommonError type, whose domain and code both follow from the case.
Make common(CommonError::Case c) {
    return make(CommonError(c));
}

// The codes are written out as numbers because the conversion table below expects the same ones in
// underlying errors, for example 8 for maxDevices. A case inserted in the middle of the
// enumeration shows up here as a changed code.
TEST(CommonErrorTest, CodesFollowTheCaseOrderAndFiveCasesMeanAnInvalidUser) {
    struct Case {
        CommonError::Case errorCase;
        std::int64_t code;
        bool invalidUser;
    };
    // The invalid user cases are codes 0, 4, 7, 8 and 12. They do not form a range, so the flag
    // has to be listed case by case.
    const Case cases[] = {
        {CommonError::banishedDevice, 0, true},
        {CommonError::emptyData, 1, false},
        {CommonError::emptyFile, 2, false},
        {CommonError::existingFolderName, 3, false},
        {CommonError::expiredToken, 4, true},
        {CommonError::fileSizeInvalid, 5, false},
        {CommonError::invalidFilename, 6, false},
        {CommonError::invalidToken, 7, true},
        {CommonError::maxDevices, 8, true},
        {CommonError::noItem, 9, false},
        {CommonError::notValideFolderName, 10, false},
        {CommonError::noURL, 11, false},
        {CommonError::waitingValidationDevice, 12, true},
    };
    for (const auto& c : cases) {
        // Every row runs through the same assertions, so the case name in the trace is what
        // identifies a failing row.
        SCOPED_TRACE(std::string(toString(c.errorCase)));
        CommonError error(c.errorCase);
        EXPECT_EQ(error.domain(), kCommonErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.isInvalidUser(), c.invalidUser);
        // A caught copy keeps its type, so classification still sees a CommonError.
        EXPECT_EQ(CommonError::caseOf(*error.clone()), c.errorCase);
    }
    // Another domain with the same code is not a CommonError.
    EXPECT_FALSE(CommonError::caseOf(Error(kCocoaErrorDomain, 9)).has_value());
}

// A row is filled by position, and its last seven members are all bool: two swapped values still
// compile, so new rows must follow the declared order exactly.
struct PredicateRow {
    const char* name;
    Make error;
    // Empty means that the error must yield no HTTP status at all, which differs from a status of
    // 0.
    std::optional<std::int64_t> httpCode;
    bool noSuchItem, excluded, retry, existingFolder, unreachable, cancelled, notAuthenticated;
};

// An error may satisfy several predicates or none. HTTP 400 counts both as a missing item and as
// an existing folder name, while HTTP 500 matches nothing but its status.
TEST(ErrorPredicatesTest, EachPredicateAnswersOnlyForItsErrors) {
    // The domain matters as much as the code: -1004 means unreachable in the file provider domain,
    // while the URL error for a failed connection also has code -1004 and is not unreachable.
    // Likewise isCancelled accepts a task cancellation and an explicit HTTP cancel, but neither
    // the cancelled URL error nor Cocoa 3072. The header names the columns in order, with
    // notAuthenticated on its second line.
    const PredicateRow rows[] = {
        // name                     error                          http  noItem excl  retry exist unre  canc
        // auth
        {"HTTP 400", http(400), 400, true, false, false, true, false, false, false},
        {"HTTP 401", http(401), 401, false, false, false, false, false, false, true},
        {"HTTP 403", http(403), 403, false, false, false, false, false, false, true},
        {"HTTP 404", http(404), 404, true, false, false, false, false, false, false},
        {"HTTP 410 is no missing item", http(410), 410, false, false, false, false, false, false, false},
        {"HTTP 429", http(429), 429, false, false, true, false, false, false, false},
        {"HTTP 500", http(500), 500, false, false, false, false, false, false, false},
        {"explicit cancel",
         make(HttpError::explicitlyCancelled()),
         {},
         false,
         false,
         false,
         false,
         false,
         true,
         false},
        {"HTTP other", make(HttpError::other("x")), {}, false, false, false, false, false, false, false},
        {"wrapped timed out",
         wrappedURL(urlerror::kTimedOut),
         {},
         false,
         false,
         false,
         false,
         true,
         false,
         false},
        {"wrapped offline",
         wrappedURL(urlerror::kNotConnectedToInternet),
         {},
         false,
         false,
         false,
         false,
         true,
         false,
         false},
        {"wrapped cancelled URL",
         wrappedURL(urlerror::kCancelled),
         {},
         false,
         false,
         false,
         false,
         false,
         false,
         false},
        {"wrapped FP -1004",
         make(HttpError::sessionTaskFailed(Error(kFileProviderErrorDomain, -1004))),
         {},
         false,
         false,
         false,
         false,
         true,
         false,
         false},
        {"URL offline",
         url(urlerror::kNotConnectedToInternet),
         {},
         false,
         false,
         false,
         false,
         true,
         false,
         false},
        {"URL timed out", url(urlerror::kTimedOut), {}, false, false, false, false, true, false, false},
        {"URL cannot connect is reachable",
         url(urlerror::kCannotConnectToHost),
         {},
         false,
         false,
         false,
         false,
         false,
         false,
         false},
        {"URL host not found",
         url(urlerror::kCannotFindHost),
         {},
         false,
         false,
         false,
         false,
         false,
         false,
         false},
        {"URL cancelled is not cancelled",
         url(urlerror::kCancelled),
         {},
         false,
         false,
         false,
         false,
         false,
         false,
         false},
        {"task cancellation", make(CancellationError()), {}, false, false, false, false, false, true, false},
        {"noItem", common(CommonError::noItem), {}, true, false, false, false, false, false, false},
        {"existingFolderName",
         common(CommonError::existingFolderName),
         {},
         false,
         false,
         false,
         true,
         false,
         false,
         false},
        {"invalidToken",
         common(CommonError::invalidToken),
         {},
         false,
         false,
         false,
         false,
         false,
         false,
         false},
        {"FP -1005", fileProvider(-1005), {}, true, false, false, false, false, false, false},
        {"FP -2010", fileProvider(-2010), {}, false, true, false, false, false, false, false},
        {"FP -1004", fileProvider(-1004), {}, false, false, false, false, true, false, false},
        {"FP -1000", fileProvider(-1000), {}, false, false, false, false, false, false, true},
        {"Cocoa 3072",
         make(Error(kCocoaErrorDomain, 3072)),
         {},
         false,
         false,
         false,
         false,
         false,
         false,
         false},
        // Only the HTTP client's own error carries a status: a look-alike in another domain does not.
        {"other domain code 404",
         make(Error("other", 404)),
         {},
         false,
         false,
         false,
         false,
         false,
         false,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The pointer keeps the clone alive while the predicates below take it by reference.
        auto error = row.error();
        // Both sides are optionals, so a row with an empty httpCode passes only if no status is
        // found.
        EXPECT_EQ(getHttpCode(*error), row.httpCode);
        EXPECT_EQ(noSuchItem(*error), row.noSuchItem);
        EXPECT_EQ(isExcludedFromSync(*error), row.excluded);
        EXPECT_EQ(shouldRetry(*error), row.retry);
        EXPECT_EQ(existingFolderName(*error), row.existingFolder);
        EXPECT_EQ(serverUnreachable(*error), row.unreachable);
        EXPECT_EQ(isCancelled(*error), row.cancelled);
        EXPECT_EQ(notAuthenticated(*error), row.notAuthenticated);
    }
}

// Covers the overloads that take a std::exception_ptr, which must give the same answers as those
// taking an Error.
TEST(ErrorPredicatesTest, CaughtExceptionsAnswerLikeTheirErrorObjects) {
    // Throws for real and hands back what was caught, so the error goes through the language's own
    // copy and rethrow path. Both returns must have the same type because the lambda's return type
    // is deduced.
    auto caught = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            // The returned pointer keeps the exception alive after the handler has ended.
            return std::current_exception();
        }
        // Reached only if the thrower returns normally; the result is then a null pointer.
        return std::exception_ptr();
    };
    auto http404 = caught([] { throw HttpError::responseValidationFailed(404); });
    EXPECT_TRUE(noSuchItem(http404));
    EXPECT_EQ(getHttpCode(http404), 404);
    EXPECT_TRUE(isCancelled(caught([] { throw CancellationError(); })));
    EXPECT_TRUE(shouldRetry(caught([] { throw HttpError::responseValidationFailed(429); })));

    // A standard exception has no domain or code, so the predicates answer no and the conversion
    // falls back to Cocoa 4101. Its what() text is kept as the description of the underlying
    // error.
    auto foreign = caught([] { throw std::runtime_error("disk on fire"); });
    EXPECT_FALSE(noSuchItem(foreign));
    EXPECT_FALSE(getHttpCode(foreign).has_value());
    auto mapped = toExtensionError(foreign);
    EXPECT_EQ(mapped->domain(), kCocoaErrorDomain);
    EXPECT_EQ(mapped->code(), 4101);
    // Fatal, because the next line dereferences the underlying error.
    ASSERT_TRUE(mapped->underlying());
    EXPECT_EQ(mapped->underlying()->description(), "disk on fire");
}

// The members with defaults come last, so a row may stop after the code. Such a row expects no
// underlying error, no item and empty user info.
struct ExtensionRow {
    const char* name;
    Make error;
    // An input, passed to toExtensionError, whereas item below is an expected output. They can
    // differ: the row that passes "9" with an error already naming "7" still expects "7".
    std::optional<std::string> identifier;
    const char* domain;
    std::int64_t code;
    // The underlying error the result must carry (by domain and code), if any.
    std::optional<std::pair<std::string, std::int64_t>> underlying = {};
    // The item identifier the result must name, if any.
    std::optional<std::string> item = {};
    // The result is the input error itself (same dynamic type, domain, code, user info).
    bool unchanged = false;
};

// The number at the start of a row's name is the rule expected to decide. Rows named "only" sit
// just outside a rule and show where the input goes instead: a timed out URL error misses the
// offline rule 3 and ends at rule 12. Rules 9 and 12 give results of the same shape, Cocoa 4101
// around the input, so these checks cannot tell which of the two decided.
TEST(ToExtensionErrorTest, FirstMatchingRuleDecides) {
    using U = std::pair<std::string, std::int64_t>;
    // In the HTTP domain the expected underlying code is the kind of failure: 1 for a rejected
    // status, 2 for an explicit cancel, 3 for a failed session task. That is why HTTP 400, 429 and
    // 500 all expect 1.
    const ExtensionRow rows[] = {
        {"1: FP error passes unchanged",
         fileProvider(-2010),
         {},
         kFileProviderErrorDomain,
         -2010,
         {},
         {},
         true},
        {"1: FP error with user info passes unchanged",
         make(platform::fileprovider::errorForNonExistentItem("7")),
         "9",
         kFileProviderErrorDomain,
         -1005,
         {},
         "7",
         true},
        {"2: task cancellation", make(CancellationError()), {}, kCocoaErrorDomain, 3072},
        {"3: bare offline URL error",
         url(urlerror::kNotConnectedToInternet),
         {},
         kFileProviderErrorDomain,
         -1004},
        {"3 is bare only: wrapped offline reaches rule 12",
         wrappedURL(urlerror::kNotConnectedToInternet),
         {},
         kCocoaErrorDomain,
         4101,
         U{platform::http::kHttpErrorDomain, 3}},
        {"3 is offline only: timed out reaches rule 12",
         url(urlerror::kTimedOut),
         {},
         kCocoaErrorDomain,
         4101,
         U{kURLErrorDomain, urlerror::kTimedOut}},
        {"4: HTTP 401", http(401), "5", kFileProviderErrorDomain, -1000},
        {"4: HTTP 403", http(403), {}, kFileProviderErrorDomain, -1000},
        {"5: HTTP 404 without identifier", http(404), {}, kFileProviderErrorDomain, -1005},
        {"5: HTTP 404 names the item", http(404), "42", kFileProviderErrorDomain, -1005, {}, "42"},
        {"5 is 404 only: HTTP 400 reaches rule 12",
         http(400),
         {},
         kCocoaErrorDomain,
         4101,
         U{platform::http::kHttpErrorDomain, 1}},
        {"6: emptyFile", common(CommonError::emptyFile), {}, kFileProviderErrorDomain, -2010},
        {"6: fileSizeInvalid", common(CommonError::fileSizeInvalid), {}, kFileProviderErrorDomain, -2010},
        {"6: invalidFilename", common(CommonError::invalidFilename), {}, kFileProviderErrorDomain, -2010},
        {"7: expiredToken is -1002, not -1000",
         common(CommonError::expiredToken),
         {},
         kFileProviderErrorDomain,
         -1002},
        {"7: invalidToken", common(CommonError::invalidToken), {}, kFileProviderErrorDomain, -1002},
        {"8: noItem without identifier", common(CommonError::noItem), {}, kFileProviderErrorDomain, -1005},
        {"8: noItem names the item",
         common(CommonError::noItem),
         "12",
         kFileProviderErrorDomain,
         -1005,
         {},
         "12"},
        {"9: banishedDevice",
         common(CommonError::banishedDevice),
         {},
         kCocoaErrorDomain,
         4101,
         U{kCommonErrorDomain, 0}},
        {"9: emptyData",
         common(CommonError::emptyData),
         {},
         kCocoaErrorDomain,
         4101,
         U{kCommonErrorDomain, 1}},
        {"9: existingFolderName",
         common(CommonError::existingFolderName),
         {},
         kCocoaErrorDomain,
         4101,
         U{kCommonErrorDomain, 3}},
        {"9: maxDevices",
         common(CommonError::maxDevices),
         {},
         kCocoaErrorDomain,
         4101,
         U{kCommonErrorDomain, 8}},
        {"9: notValideFolderName",
         common(CommonError::notValideFolderName),
         {},
         kCocoaErrorDomain,
         4101,
         U{kCommonErrorDomain, 10}},
        {"9: noURL", common(CommonError::noURL), {}, kCocoaErrorDomain, 4101, U{kCommonErrorDomain, 11}},
        {"9: waitingValidationDevice",
         common(CommonError::waitingValidationDevice),
         {},
         kCocoaErrorDomain,
         4101,
         U{kCommonErrorDomain, 12}},
        {"10: bare cancelled URL error", url(urlerror::kCancelled), {}, kCocoaErrorDomain, 3072},
        {"10 is bare only: wrapped cancelled URL reaches rule 12",
         wrappedURL(urlerror::kCancelled),
         {},
         kCocoaErrorDomain,
         4101,
         U{platform::http::kHttpErrorDomain, 3}},
        {"11: Cocoa 3072 passes unchanged",
         make(Error(kCocoaErrorDomain, 3072, "stopped", nullptr, {{"k", "v"}})),
         {},
         kCocoaErrorDomain,
         3072,
         {},
         {},
         true},
        {"12: Cocoa 3328 is wrapped",
         make(Error(kCocoaErrorDomain, 3328)),
         {},
         kCocoaErrorDomain,
         4101,
         U{kCocoaErrorDomain, 3328}},
        {"12: HTTP 500 is wrapped",
         http(500),
         {},
         kCocoaErrorDomain,
         4101,
         U{platform::http::kHttpErrorDomain, 1}},
        {"12: HTTP 429 is wrapped",
         http(429),
         {},
         kCocoaErrorDomain,
         4101,
         U{platform::http::kHttpErrorDomain, 1}},
        {"12: explicit HTTP cancel is wrapped",
         make(HttpError::explicitlyCancelled()),
         {},
         kCocoaErrorDomain,
         4101,
         U{platform::http::kHttpErrorDomain, 2}},
        {"12: URL cannot connect is wrapped",
         url(urlerror::kCannotConnectToHost),
         {},
         kCocoaErrorDomain,
         4101,
         U{kURLErrorDomain, -1004}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The input has to outlive the conversion, since the result is compared with its type,
        // user info and description below.
        auto input = row.error();
        auto result = toExtensionError(*input, row.identifier);
        // A fatal check leaves the whole test, so the rows after a null result are not run.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->domain(), row.domain);
        EXPECT_EQ(result->code(), row.code);
        // A wrapped result must carry the input itself. For HTTP 500 that means domain
        // kHttpErrorDomain, code 1 and dynamic type HttpError.
        if (row.underlying) {
            ASSERT_TRUE(result->underlying());
            EXPECT_EQ(result->underlying()->domain(), row.underlying->first);
            EXPECT_EQ(result->underlying()->code(), row.underlying->second);
            EXPECT_EQ(typeid(*result->underlying()), typeid(*input));  // the original, not a copy of its text
        } else {
            // Results translated into a specific code drop their cause: HTTP 401 becomes -1000
            // with nothing underneath.
            EXPECT_FALSE(result->underlying());
        }
        if (row.item) {
            // The count is checked first because at() throws when the key is absent.
            ASSERT_EQ(result->userInfo().count(platform::foundation::kItemIdentifierKey), 1u);
            EXPECT_EQ(result->userInfo().at(platform::foundation::kItemIdentifierKey), *row.item);
        } else if (!row.unchanged) {
            // Unchanged rows are left out because they may bring user info of their own, such as
            // the "k" entry of the Cocoa 3072 row; the block below compares it with the input
            // instead.
            EXPECT_TRUE(result->userInfo().empty());
        }
        // Compares contents and dynamic type, not addresses, so returning a clone of the input
        // also passes.
        if (row.unchanged) {
            EXPECT_EQ(typeid(*result), typeid(*input));
            EXPECT_EQ(result->userInfo(), input->userInfo());
            EXPECT_EQ(result->description(), input->description());
        }
    }
}

// The status 500 appears in neither the domain nor the code of the wrapped error, which are the
// same for every rejected status. It can be read back only if the underlying error is still an
// HttpError.
TEST(ToExtensionErrorTest, WrappedHttpErrorKeepsItsStatusForLaterClassification) {
    auto result = toExtensionError(HttpError::responseValidationFailed(500));
    ASSERT_TRUE(result->underlying());
    EXPECT_EQ(getHttpCode(*result->underlying()), 500);
}

// The codes are spelled out as numbers, so a changed constant fails here. Feeding two of the
// results back into the predicates shows that builders and classification agree.
TEST(FileProviderErrorBuildersTest, BuildersGiveTheHostsErrors) {
    auto excluded = excludeFromSyncError();
    EXPECT_TRUE(excluded.is(kFileProviderErrorDomain, -2010));
    EXPECT_TRUE(excluded.userInfo().empty());
    EXPECT_TRUE(isExcludedFromSync(excluded));

    EXPECT_TRUE(extensionError(platform::fileprovider::FileProviderErrorCode::pageExpired)
                    .is(kFileProviderErrorDomain, -1003));

    // Without an identifier the user info stays empty, rather than holding the key with an empty
    // value.
    auto missing = noItemError(std::nullopt);
    EXPECT_TRUE(missing.is(kFileProviderErrorDomain, -1005));
    EXPECT_TRUE(missing.userInfo().empty());
    auto named = noItemError(std::string("31"));
    EXPECT_TRUE(named.is(kFileProviderErrorDomain, -1005));
    EXPECT_EQ(named.userInfo().at(platform::foundation::kItemIdentifierKey), "31");
    EXPECT_TRUE(noSuchItem(named));

    // A collision names its item under kCollidingItemKey, not under the item identifier key that
    // noItemError uses.
    auto collision = collisionError(std::nullopt);
    EXPECT_TRUE(collision.is(kFileProviderErrorDomain, -1001));
    EXPECT_TRUE(collision.userInfo().empty());
    auto namedCollision = collisionError(std::string("8"));
    EXPECT_TRUE(namedCollision.is(kFileProviderErrorDomain, -1001));
    EXPECT_EQ(namedCollision.userInfo().at(platform::fileprovider::kCollidingItemKey), "8");
}

}  // namespace
}  // namespace tessel
