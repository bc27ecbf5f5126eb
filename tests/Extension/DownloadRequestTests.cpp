// The downloads an enumerator asks for after each page: one after the other, in page order, each
// once the last is answered, and a refused one does not stop the rest.

#include <gtest/gtest.h>

#include <thread>

#include "ExtensionFixture.h"
#include "ItemEnumerator.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;

const std::vector<std::string> kExpectedLog{
    "request download for 11, a.txt", "request download for 12, b.txt",
    "cannot request download for 12, b.txt, host busy", "request download for 13, c.txt"};

std::vector<std::string> messages(const LogRecorder& log) {
    std::vector<std::string> messages;
    for (const auto& [type, category, message] : log.lines()) {
        EXPECT_EQ(category, "enumerator");
        EXPECT_EQ(type, LogType::debug);
        messages.push_back(message);
    }
    return messages;
}

TEST(DownloadRequests, ARefusedRequestIsLoggedAndTheNextItemsAreStillAsked) {
    LogRecorder log;
    ScriptedFileProviderManager manager;
    manager.failDownloadRequests("12", std::make_shared<platform::foundation::Error>("test", 3, "host busy"));
    const std::vector<fp::FileProviderItem> items{
        {"11", "10", "a.txt"}, {"12", "10", "b.txt"}, {"13", "10", "c.txt"}};

    ItemEnumerator::requestDownloads(manager, items);

    EXPECT_EQ(manager.downloadRequests(), (std::vector<fp::ItemIdentifier>{"11", "12", "13"}));
    EXPECT_EQ(messages(log), kExpectedLog);
}

// The host may answer after `requestDownload` returned, from a thread of its own: the next item is
// asked for only once the last one is answered.
TEST(DownloadRequests, AnAnswerGivenLaterIsAwaitedBeforeTheNextItem) {
    LogRecorder log;
    ScriptedFileProviderManager manager;
    manager.holdDownloadAnswers();
    manager.failDownloadRequests("12", std::make_shared<platform::foundation::Error>("test", 3, "host busy"));
    const std::vector<fp::FileProviderItem> items{
        {"11", "10", "a.txt"}, {"12", "10", "b.txt"}, {"13", "10", "c.txt"}};

    std::thread requesting([&] { ItemEnumerator::requestDownloads(manager, items); });
    for (std::size_t asked = 1; asked <= items.size(); ++asked) {
        EXPECT_TRUE(manager.waitForDownloadRequests(asked));
        EXPECT_EQ(manager.downloadRequests().size(), asked);
        EXPECT_TRUE(manager.answerHeldDownload());
    }
    requesting.join();

    EXPECT_EQ(manager.downloadRequests(), (std::vector<fp::ItemIdentifier>{"11", "12", "13"}));
    EXPECT_EQ(messages(log), kExpectedLog);
}

}  // namespace
}  // namespace tessel::testing
