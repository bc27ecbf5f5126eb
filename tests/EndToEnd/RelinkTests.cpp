// Unlinking this computer and signing in again, with the real programs: the unlink keeps the
// user's files as a copy on the Desktop and leaves nothing of the old domain's host behind; the
// next sign-in offers that copy for import, and whatever the answer, nothing is deleted on the
// service: the new folder fills with the account's files, and an imported copy sends only what
// the service lacks. Waits follow the bus, the folder's inotify events and the fake's blob folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "EndToEndSupport.h"
#include "Environments/ResolveAppEnvironment.h"
#include "HostEndToEnd.h"

namespace tessel::endtoend {
namespace {

namespace fs = std::filesystem;
using testing::HostEndToEnd;
using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;

std::string listing(const Tree& tree) {
    std::string text;
    for (const auto& [path, digest] : tree) text += "\n  " + path + " " + digest;
    return text;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::size_t requestsOf(test::FakeService& fake, const std::string& method, const std::string& pathEnd) {
    std::size_t count = 0;
    for (const auto& request : fake.requests())
        if (request.value("method", "") == method && request.value("path", "").ends_with(pathEnd)) ++count;
    return count;
}

class Relink : public ::testing::Test {
protected:
    // An account with files from both sides: some put there by another client, some made in the
    // folder and sent by the host. Answers the account's tree once both sides agree on it.
    void SetUp() override {
        const auto root = service.rootId();
        const auto docs = service.folder(root, "Docs");
        service.upload(docs, "report.txt", "from the service");
        const auto music = service.folder(root, "Müsic 🎵");
        service.upload(music, "Ελληνικά.txt", "greek");
        service.upload(root, "top.txt", "top");

        signIn = signInAndWaitForTheHost(session);
        ASSERT_FALSE(signIn.domain.empty());
        const auto edition = processAppEnvironment();
        stateFolder = session.dataHome() / edition->appName() / "FileProvider" / signIn.domain;
        desktopCopy = session.home() / "Desktop" / (signIn.folder.filename().string() + " (1)");
        ASSERT_TRUE(waitForChangesBelow(
            signIn.folder, [&] { return localTree(signIn.folder).size() == 5; }, 120s))
            << listing(localTree(signIn.folder)) << session.busErrors();

        writeFile(signIn.folder / "made here.txt", "made in the folder");
        writeFile(signIn.folder / "Docs" / "日本語.txt", "cjk");
        FolderChanges blobs({{fs::path(session.fake().stateDir()) / "blobs", FolderChanges::kMovedIn}});
        ASSERT_TRUE(blobs.wait([&] { return (account = service.tree()).size() == 7; }, 120s))
            << listing(account) << session.busErrors();
        ASSERT_EQ(localTree(signIn.folder), account);
    }

    // Unlinks as the application does and checks what it leaves: no host, no domain, no state
    // of the old domain's host, the files on the Desktop.
    void unlink() {
        session.unlink();
        EXPECT_TRUE(session.waitForBusNameGone(signIn.domain)) << session.busErrors();
        EXPECT_FALSE(session.session().domainRegistered);
        // The removal takes the host's folders away once the host has left the bus.
        EXPECT_TRUE(waitForChangesBelow(
            stateFolder.parent_path(), [&] { return !fs::exists(stateFolder); }, 60s))
            << "the old domain's host state is left behind:" << [&] {
                   std::string left;
                   std::error_code error;
                   for (auto it = fs::recursive_directory_iterator(stateFolder, error);
                        it != fs::recursive_directory_iterator(); it.increment(error))
                       left += " " + it->path().lexically_relative(stateFolder).string();
                   return left;
               }();
        EXPECT_FALSE(fs::exists(signIn.folder));
        EXPECT_EQ(localTree(desktopCopy), account);
        session.fake().clearRequests();
    }

    // Waits until the new folder holds `expected` and the service does too.
    void expectBothHold(const Tree& expected) {
        EXPECT_TRUE(waitForChangesBelow(
            signIn.folder, [&] { return localTree(signIn.folder) == expected; }, 120s))
            << listing(localTree(signIn.folder)) << session.busErrors();
        FolderChanges blobs({{fs::path(session.fake().stateDir()) / "blobs", FolderChanges::kMovedIn}});
        Tree seen;
        EXPECT_TRUE(blobs.wait([&] { return (seen = service.tree()) == expected; }, 60s))
            << listing(seen) << session.busErrors();
        EXPECT_EQ(requestsOf(session.fake(), "POST", "/item/delete"), 0u) << session.busErrors();
    }

    HostEndToEnd session;
    ServiceClient service{session.fake()};
    HostEndToEnd::SignIn signIn;
    fs::path stateFolder;
    fs::path desktopCopy;
    Tree account;
};

TEST_F(Relink, SigningInAgainAfterAnUnlinkDeletesNothingAndBringsTheAccountBack) {
    unlink();

    // The sign-in's default answer is the user's "Do not import": the domain starts empty.
    auto again = session.signIn();
    ASSERT_EQ(again.status, 0) << again.errors;
    EXPECT_NE(again.errors.find("asked: Import old sync folder " + desktopCopy.filename().string() +
                                " | Would you like to import " + desktopCopy.filename().string() +
                                " -> Do not import"),
              std::string::npos)
        << again.errors;
    ASSERT_EQ(again.folder, signIn.folder);
    ASSERT_TRUE(session.waitForBusName(again.domain)) << session.busErrors();

    expectBothHold(account);
    EXPECT_EQ(requestsOf(session.fake(), "POST", "/file"), 0u) << "nothing is sent again";
    // The copy on the Desktop is the user's: untouched.
    EXPECT_EQ(localTree(desktopCopy), account);
}

TEST_F(Relink, AnAcceptedImportOfTheDesktopCopySendsOnlyWhatTheServiceLacksAndDeletesNothing) {
    unlink();
    writeFile(desktopCopy / "written while unlinked.txt", "new on this computer");

    auto again = session.signIn(test::FakeService::kEmail, test::FakeService::kPassword, {"--accept-alerts"});
    ASSERT_EQ(again.status, 0) << again.errors;
    EXPECT_NE(again.errors.find("asked: Import old sync folder " + desktopCopy.filename().string()),
              std::string::npos)
        << again.errors;
    ASSERT_TRUE(session.waitForBusName(again.domain)) << session.busErrors();

    auto expected = account;
    expected["written while unlinked.txt"] = serviceDigest("new on this computer");
    expectBothHold(expected);
    EXPECT_EQ(requestsOf(session.fake(), "POST", "/file"), 1u) << "only the new file goes up";
}

}  // namespace
}  // namespace tessel::endtoend
