// The byte forms of pages and anchors: the host stores them and hands them back, so a change of
// layout would make every stored page and anchor read as something else.

#include <gtest/gtest.h>

#include "FileProvider/Enumeration.h"
#include "PageRecord.h"

namespace tessel {
namespace {

namespace fp = platform::fileprovider;

fp::Page bytes(std::initializer_list<int> values) {
    fp::Page page;
    for (int v : values) page.push_back(static_cast<std::byte>(v));
    return page;
}

TEST(PageRecord, InitialPagesAreCheckedBeforeTheRecordLayout) {
    EXPECT_EQ(decodePage(fp::initialPageSortedByDate()), std::make_pair(std::int64_t{0}, SortingType::date));
    EXPECT_EQ(decodePage(fp::initialPageSortedByName()), std::make_pair(std::int64_t{0}, SortingType::name));
    // Neither constant can be mistaken for a record the extension wrote.
    EXPECT_GT(fp::initialPageSortedByDate().size(), 9u);
    EXPECT_NE(fp::initialPageSortedByDate(), fp::initialPageSortedByName());
}

TEST(PageRecord, RecordsDecodeFromTheirFirstNineBytes) {
    struct Case {
        const char* name;
        fp::Page page;
        std::int64_t number;
        SortingType sorting;
    };
    const Case cases[] = {
        {"page 2 by name", bytes({2, 0, 0, 0, 0, 0, 0, 0, 0}), 2, SortingType::name},
        {"page 1 by date", bytes({1, 0, 0, 0, 0, 0, 0, 0, 1}), 1, SortingType::date},
        {"page 258 by type", bytes({2, 1, 0, 0, 0, 0, 0, 0, 2}), 258, SortingType::type},
        {"little-endian high byte", bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0}), INT64_MIN, SortingType::name},
        {"short page is zero-filled", bytes({5, 1}), 261, SortingType::name},
        {"empty page is page 0 by name", bytes({}), 0, SortingType::name},
        {"bytes past the ninth are ignored", bytes({3, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9}), 3,
         SortingType::date},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [number, sorting] = decodePage(c.page);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(sorting, c.sorting);
    }
}

TEST(PageRecord, WrittenRecordsAreNineBytesAndRoundTrip) {
    EXPECT_EQ(pageRecord(1, SortingType::date), bytes({1, 0, 0, 0, 0, 0, 0, 0, 1}));
    // The next page after page 2 by name.
    auto [number, sorting] = decodePage(bytes({2, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pageRecord(number + 1, sorting), bytes({3, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1} << 40, INT64_MAX}) {
        for (auto s : {SortingType::name, SortingType::date, SortingType::type}) {
            auto page = pageRecord(n, s);
            ASSERT_EQ(page.size(), 9u);
            EXPECT_EQ(decodePage(page), std::make_pair(n, s));
        }
    }
}

TEST(SyncAnchor, WorkingSetAnchorIsTheChangeIdInEightLittleEndianBytes) {
    EXPECT_EQ(workingSetAnchor(300), bytes({0x2C, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(changeId(workingSetAnchor(300)), 300);
    EXPECT_EQ(changeId(workingSetAnchor(INT64_MAX)), INT64_MAX);
    EXPECT_EQ(changeId(bytes({})), 0);  // a short anchor reads as zero-filled
    EXPECT_EQ(changeId(bytes({0x2C, 0x01})), 300);
    EXPECT_EQ(changeId(bytes({1, 0, 0, 0, 0, 0, 0, 0, 7})), 1);  // past the eighth byte: ignored
}

TEST(SyncAnchor, FolderAnchorIsTheDateTextVerbatim) {
    const std::string date = "2024-01-02T03:04:05Z";
    auto anchor = folderAnchor(date);
    EXPECT_EQ(anchor.size(), date.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(anchor.data()), anchor.size()), date);
    // Compared byte for byte: the same instant in another form is another anchor.
    EXPECT_NE(folderAnchor("2024-01-02T04:04:05+01:00"), anchor);
}

}  // namespace
}  // namespace tessel
