/*
 * Checks how tesselId turns a file-provider identifier into a service id and how logTesselId
 * renders one for log text. The fixture installs a counting fake root source in the shared
 * ServiceRegistry, and the fake's counters show whether a call read the stored root or fetched it.
 * Refusals are told apart by exception: the fetch's own HttpError, CommonError::noItem for
 * containers that are no item, and CommonError::noURL for text that is not a canonical id. The
 * registry is shared by the whole process, so it is reset both before and after each test.
 */
#include <gtest/gtest.h>

#include "DI/ServiceRegistry.h"
#include "FileProvider/ItemIdentifier.h"
#include "Http/HttpError.h"
#include "Utils/CommonError.h"
#include "Utils/ErrorClassification.h"
#include "Utils/ItemIdentifierExtensions.h"
#include "Utils/RootItemIdSource.h"

namespace tessel {
namespace {

namespace fp = platform::fileprovider;

class RootItemIdSourceMock final : public RootItemIdSource {
public:
    std::optional<std::int64_t> stored;
    std::int64_t served = 0;
    bool fetchFails = false;
    int storedReads = 0;
    int fetches = 0;

    std::optional<std::int64_t> storedRootItemId() override {
        ++storedReads;
        return stored;
    }
    std::int64_t fetchAndStoreRootItemId(std::stop_token) override {
        ++fetches;
        // Thrown after counting and before storing, so a failed fetch shows up in fetches but
        // leaves no stored root.
        if (fetchFails) throw platform::http::HttpError::responseValidationFailed(500);
        stored = served;
        return served;
    }
};

class ItemIdentifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        ServiceRegistry::shared().install<RootItemIdSourceKey>(source);
    }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    // The test keeps its own reference so it can set results and read the counters around each
    // call.
    std::shared_ptr<RootItemIdSourceMock> source = std::make_shared<RootItemIdSourceMock>();
};

TEST_F(ItemIdentifierTest, TheRootUsesTheStoredRootAndFetchesItOnce) {
    source->served = 4711;
    EXPECT_EQ(tesselId(fp::kRootContainerItemIdentifier), "4711");
    EXPECT_EQ(source->fetches, 1);
    EXPECT_EQ(tesselId(fp::kRootContainerItemIdentifier), "4711");
    EXPECT_EQ(source->fetches, 1);  // stored by the first call
}

TEST_F(ItemIdentifierTest, AFailedFetchFailsWithItsError) {
    source->fetchFails = true;
    try {
        tesselId(fp::kRootContainerItemIdentifier);
        FAIL() << "expected the fetch's error";
    } catch (const platform::http::HttpError& error) {
        EXPECT_EQ(getHttpCode(error), 500);
    }
}

TEST_F(ItemIdentifierTest, TheTrashAndTheWorkingSetAreNoItem) {
    source->stored = 4711;  // the working set is no item even when the root is known
    for (const char* identifier :
         {fp::kTrashContainerItemIdentifier, fp::kWorkingSetContainerItemIdentifier}) {
        SCOPED_TRACE(identifier);
        try {
            tesselId(identifier);
            FAIL() << "expected CommonError.noItem";
        } catch (const CommonError& error) {
            EXPECT_EQ(error, CommonError::noItem);
        }
    }
}

// A temporary identifier of the host's names no service item: building a request from it fails
// as no URL, never as a missing item (which the host would take for a deletion on the service).
TEST_F(ItemIdentifierTest, NonCanonicalIdentifiersAreNoURL) {
    // Each entry departs from plain ASCII decimal digits in its own way. 9223372036854775808 is
    // one more than the largest signed 64-bit value, and the last entry uses full-width digits
    // that only look like 17.
    const char* refused[] = {"",
                             "017",
                             "+17",
                             "-17",
                             "17a",
                             " 17",
                             "../17",
                             "17/../../oauth",
                             "9223372036854775808",  // above the 64-bit range
                             "１７"};
    for (const char* identifier : refused) {
        SCOPED_TRACE(identifier);
        try {
            tesselId(identifier);
            FAIL() << "expected CommonError.noURL";
        } catch (const CommonError& error) {
            EXPECT_EQ(error, CommonError::noURL);
        }
    }
    EXPECT_EQ(source->fetches, 0);
}

TEST_F(ItemIdentifierTest, ItemIdentifiersAreTheirOwnIdWithoutReadingTheConfiguration) {
    // Zero and 2^63 - 1 are the ends of the accepted range.
    for (const char* identifier : {"123", "0", "9223372036854775807"}) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(tesselId(identifier), identifier);
    }
    EXPECT_EQ(source->storedReads, 0);
}

TEST_F(ItemIdentifierTest, LogTextNeverFetches) {
    // With nothing stored the label carries no number; storing 42 below adds it, without a fetch
    // either way.
    EXPECT_EQ(logTesselId(fp::kRootContainerItemIdentifier), "<root>");
    EXPECT_EQ(logTesselId(fp::kWorkingSetContainerItemIdentifier), "<ws>");
    source->stored = 42;
    EXPECT_EQ(logTesselId(fp::kRootContainerItemIdentifier), "<root:42>");
    EXPECT_EQ(logTesselId(fp::kWorkingSetContainerItemIdentifier), "<ws:42>");
    EXPECT_EQ(logTesselId(fp::kTrashContainerItemIdentifier), "<trash>");
    EXPECT_EQ(logTesselId("123"), "123");
    // The newline byte 0x0a becomes the four characters \x0a, so an identifier cannot split a log
    // line.
    EXPECT_EQ(logTesselId("a\nb"), "a\\x0ab");
    EXPECT_EQ(source->fetches, 0);
}

}  // namespace
}  // namespace tessel
