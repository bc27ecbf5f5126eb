// The downloads an enumerator asks for after each page: one after the other, in page order, and
// a refused one does not stop the rest.

#include <gtest/gtest.h>

#include "ExtensionFixture.h"
#include "ItemEnumerator.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;

TEST(DownloadRequests, ARefusedRequestIsLoggedAndTheNextItemsAreStillAsked) {
    LogRecorder log;
    ScriptedFileProviderManager manager;
    manager.failDownloadRequests("12", std::make_shared<platform::foundation::Error>("test", 3, "host busy"));
    const std::vector<fp::FileProviderItem> items{
        {"11", "10", "a.txt"}, {"12", "10", "b.txt"}, {"13", "10", "c.txt"}};

    ItemEnumerator::requestDownloads(manager, items);

    EXPECT_EQ(manager.downloadRequests(), (std::vector<fp::ItemIdentifier>{"11", "12", "13"}));
    std::vector<std::string> messages;
    for (const auto& [type, category, message] : log.lines()) {
        EXPECT_EQ(category, "enumerator");
        EXPECT_EQ(type, LogType::debug);
        messages.push_back(message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"request download for 11, a.txt", "request download for 12, b.txt",
                                        "cannot request download for 12, b.txt, host busy",
                                        "request download for 13, c.txt"}));
}

}  // namespace
}  // namespace tessel::testing
