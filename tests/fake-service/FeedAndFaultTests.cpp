// The fake's change feed, scripted faults, request log, device ban, persistence and behaviour
// under many clients at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "FakeService.h"
#include "FakeServiceClient.h"

namespace tessel::test {
namespace {

using nlohmann::json;

// Every test gets a fake, a client and the root folder's id of its own. The members are built in
// the order they stand: the client asks the fake for a token, and the root id is asked through the
// client, so moving one above what it uses breaks the fixture.
class FakeFeedTest : public ::testing::Test {
protected:
    FakeService fake;
    FakeServiceClient api{fake, fake.accessToken()};
    int64_t root = api.rootId();

    // Changes come oldest first, and the one numbered since is itself left out. With 0 the answer
    // starts at the first change.
    json feed(int64_t since) {
        return api.json(api.get("/account/modification?since=" + std::to_string(since) + "&nowait=true"));
    }
};

TEST_F(FakeFeedTest, everyChangeNamesTheContainerWhoseChildrenChanged) {
    json folder = api.createFolder(root, "A");
    // The newest change is the folder's creation; asking from its id on keeps it out of the list
    // checked below.
    int64_t afterCreate = feed(0).back()["changeId"];
    json file = api.upload(folder["id"], "f.txt", "1");
    json body = {{"destination", std::to_string(root)},
                 {"items", {std::to_string(file["id"].get<int64_t>())}}};
    api.json(api.post("/item/move", body.dump(), "application/json"));

    json changes = feed(afterCreate);
    ASSERT_EQ(changes.size(), 3u);  // upload into A, then the move out of A and into the root
    EXPECT_EQ(changes[0]["id"], folder["id"]);
    // Compared as a set, so the test does not fix which of the two folders of a move is reported
    // first.
    std::set<int64_t> moved = {changes[1]["id"].get<int64_t>(), changes[2]["id"].get<int64_t>()};
    EXPECT_EQ(moved, (std::set<int64_t>{folder["id"].get<int64_t>(), root}));
    // Starting from the id that was asked for, the loop also proves that the first change lies
    // above it, and then that the ids rise strictly.
    int64_t previous = afterCreate;
    for (auto& change : changes) {
        EXPECT_GT(change["changeId"].get<int64_t>(), previous);
        previous = change["changeId"];
        EXPECT_TRUE(change["recurse"].is_boolean());
    }
    // Asking again from the last id seen gives nothing, so a client that stores it gets no change
    // twice.
    EXPECT_TRUE(feed(previous).empty());
    EXPECT_EQ(api.json(api.get("/config"))["lastModificationId"], previous);
}

TEST_F(FakeFeedTest, aFolderDateMovesWhenItsChildrenChange) {
    json folder = api.createFolder(root, "A");
    std::string before = folder["modificationDate"];
    // 1100 ms is longer than a whole second, so the two date texts differ wherever in a second the
    // folder was made. With 500 ms both could fall into the same one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // dates have second precision
    api.upload(folder["id"], "f.txt", "1");
    // The folder is read anew, because the record from its creation does not change with the
    // service.
    json after = api.json(api.get("/item/" + std::to_string(folder["id"].get<int64_t>()) + "/information"));
    EXPECT_NE(after["modificationDate"], before);
    EXPECT_EQ(after["filesCount"], 1);
}

TEST_F(FakeFeedTest, scriptedStatusSequencesThenNormalAnswers) {
    // The dollar sign ends the pattern, so a call to /account/modification would neither match nor
    // use up one of the two times.
    fake.addFault({{"method", "GET"},
                   {"path", "/account$"},
                   {"times", 2},
                   {"status", 429},
                   {"headers", {{"Retry-After", "1"}}}});
    EXPECT_EQ(api.get("/account")->status, 429);
    auto second = api.get("/account");
    EXPECT_EQ(second->status, 429);
    EXPECT_EQ(second->get_header_value("Retry-After"), "1");
    // Both times are used up, so the third call is answered normally without the rule being
    // removed.
    EXPECT_EQ(api.get("/account")->status, 200);

    // skip lets the first matching call pass, and a rule without times is good for one call: the
    // answers are 200, 401, 200.
    fake.addFault(
        {{"path", "/config$"}, {"skip", 1}, {"status", 401}, {"headers", {{"x-error-code", "00706"}}}});
    EXPECT_EQ(api.get("/config")->status, 200);
    auto coded = api.get("/config");
    EXPECT_EQ(coded->status, 401);
    EXPECT_EQ(coded->get_header_value("x-error-code"), "00706");
    EXPECT_EQ(api.get("/config")->status, 200);
}

TEST_F(FakeFeedTest, aRuleAimedAtADeviceLeavesOtherClientsAlone) {
    // A test drives the account through the REST API while the sync client's requests fail: the
    // rule must neither answer the test's calls nor be used up by them. (This fixture's client
    // names a device of its own; a call without the header is made by hand.)
    auto withoutDevice = [&](const std::string& path) {
        httplib::SSLClient raw(fake.host(), fake.port());
        // The fake's certificate is checked against its own authority, so a client made by hand
        // has to be given that file before it verifies.
        raw.set_ca_cert_path(fake.caPath().c_str());
        raw.enable_server_certificate_verification(true);
        raw.set_read_timeout(30);
        // The client already has host and port and wants only a path, so the origin is cut off the
        // front of the base URL and the rest is put before the route.
        return raw.Get((fake.baseUrl().substr(fake.origin().size()) + path).c_str(),
                       {{"Authorization", "Bearer " + api.token()}});
    };
    FakeServiceClient device(fake, api.token());
    // The device pattern needs at least one character: any named device matches, a call without
    // the header does not.
    fake.addFault({{"path", "/account$"}, {"device", "."}, {"times", 2}, {"status", 503}});
    EXPECT_EQ(withoutDevice("/account")->status, 200);
    EXPECT_EQ(device.get("/account")->status, 503);
    // The calls alternate to show that those without a device are not counted. If they were, the
    // first two calls would use up the rule and the second device call would get 200 instead of
    // 503.
    EXPECT_EQ(withoutDevice("/account")->status, 200);
    EXPECT_EQ(device.get("/account")->status, 503);
    EXPECT_EQ(device.get("/account")->status, 200);

    json file = api.upload(root, "cut.bin", std::string(1 << 20, 'z'));
    const std::string id = std::to_string(file["id"].get<int64_t>());
    fake.addFault(
        {{"method", "GET"}, {"path", "/item/" + id + "$"}, {"device", "^other-"}, {"cutAfterBytes", 1000}});
    // The device's own name does not begin with "other-", so this download is whole and leaves the
    // rule unused for the next one.
    auto whole = device.get("/item/" + id);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), 1u << 20);
    auto cut = device.get("/item/" + id, {{"X-DeviceId", "other-1"}});
    // A broken transfer may show up as no result at all or as a short body; either one counts as
    // cut.
    EXPECT_TRUE(!cut || cut->body.size() < (1u << 20));
    EXPECT_EQ(fake.adminGet("/__admin/faults").back()["device"], "^other-");
}

TEST_F(FakeFeedTest, delaysSlowAnAnswerDown) {
    // The rule names no status, so the normal answer is still given, only later.
    fake.addFault({{"path", "/account$"}, {"delayMs", 300}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api.get("/account")->status, 200);
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// A held answer is made at once and sent later: the client hears of the service as it was
// before a change made while the answer was held.
TEST_F(FakeFeedTest, aHeldAnswerIsTheServiceAsItWasWhenTheAnswerWasMade) {
    api.createFolder(root, "before");
    const auto rule = fake.addFault(
        {{"method", "GET"}, {"path", "/item/" + std::to_string(root) + "/children"}, {"holdMs", 1500}});
    // The listing gets a client of its own, because api creates the second folder while this one
    // is still waiting for its answer.
    FakeServiceClient lister(fake, fake.accessToken());
    json held;
    std::thread listing([&] { held = lister.children(root); });
    // The second folder may be made only once the listing's answer exists, or the listing could
    // rightly contain both. The result is kept in a variable and checked after the join.
    const bool madeBeforeTheChange = fake.holdsAnswer(rule);
    api.createFolder(root, "while held");
    // The join comes before the first ASSERT: a failed one leaves the test at once, and destroying
    // a thread that was not joined ends the process. It also makes it sound to read what the
    // thread wrote to held.
    listing.join();
    ASSERT_TRUE(madeBeforeTheChange);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["name"], "before");
    // The rule was used up by the held listing, so this one shows the present state.
    EXPECT_EQ(api.children(root).size(), 2u);
}

TEST_F(FakeFeedTest, aCutOffDownloadBreaksTheTransferAndAnUploadFaultIsAnswered) {
    // The file is about a thousand times longer than the cut, so a shortened body cannot be
    // mistaken for a whole one.
    json file = api.upload(root, "big.bin", std::string(1 << 20, 'z'));
    std::string id = std::to_string(file["id"].get<int64_t>());
    fake.addFault({{"method", "GET"}, {"path", "/item/" + id + "$"}, {"cutAfterBytes", 1000}});
    auto cut = api.get("/item/" + id);
    EXPECT_TRUE(!cut || cut->body.size() < (1u << 20));
    EXPECT_EQ(api.get("/item/" + id)->body.size(), 1u << 20);  // the fault was used up

    fake.addFault(
        {{"method", "POST"}, {"path", "/file$"}, {"status", 500}, {"body", "{\"error\":\"boom\"}"}});
    auto failed =
        api.post("/item/" + std::to_string(root) + "/file", std::string(200000, 'q'),
                 "application/octet-stream", {{"Content-Disposition", "attachment; filename=x.bin"}});
    // A result has to exist here: the scripted status and body must reach the client although it
    // was sending 200000 bytes, not end in a broken connection.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "{\"error\":\"boom\"}");
}

TEST_F(FakeFeedTest, theRequestLogRecordsMethodPathHeadersAndBodySize) {
    // The fixture has already made requests, at least the one for the root id, so the log is
    // emptied to leave the upload as its only entry.
    fake.clearRequests();
    api.upload(root, "logged.txt", "12345");
    json log = fake.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    // The log holds the full path, with the prefix that the client puts before its routes.
    EXPECT_EQ(log[0]["path"], "/home/rest/item/" + std::to_string(root) + "/file");
    EXPECT_EQ(log[0]["bodySize"], 5);
    EXPECT_EQ(log[0]["status"], 201);
    // Header names are looked up in lower case in the log, whatever spelling the client sent.
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/octet-stream");
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(log[0]["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
    // Only entries after the given number are returned. The empty answer also shows that reading
    // the log adds nothing to it.
    EXPECT_TRUE(fake.requests(log[0]["seq"]).empty());
}

TEST_F(FakeFeedTest, aBannedDeviceGetsTheBanishedCode) {
    auto ban = api.put("/account/device/ban", "", "application/json");
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->status, 204);
    // A second client object is refused too, so the ban does not hang on the one that asked for
    // it.
    FakeServiceClient again(fake, fake.accessToken());
    auto refused = again.get("/account");
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->get_header_value("x-error-code"), "00217");
    fake.unbanDevices();
    EXPECT_EQ(again.get("/account")->status, 200);
    fake.banDevice();  // every device
    EXPECT_EQ(again.get("/account")->get_header_value("x-error-code"), "00217");
}

TEST_F(FakeFeedTest, stateSurvivesARestart) {
    json file = api.upload(root, "kept.txt", "persisted contents", "2024-01-02T03:04:05Z");
    int64_t lastChange = feed(0).back()["changeId"];
    fake.restart();
    // The token issued before the restart still works.
    FakeServiceClient same(fake, api.token());
    json info = same.json(same.get("/item/" + std::to_string(file["id"].get<int64_t>()) + "/information"));
    // The whole record is compared, so the id, date, hash and version must all come back as they
    // were.
    EXPECT_EQ(info, file);
    EXPECT_EQ(same.get("/item/" + std::to_string(file["id"].get<int64_t>()))->body, "persisted contents");
    json next = same.createFolder(root, "after restart");
    // The item numbering goes on after the restart; an id used before must not be given out again.
    EXPECT_GT(next["id"].get<int64_t>(), file["id"].get<int64_t>());
    json changes =
        same.json(same.get("/account/modification?since=" + std::to_string(lastChange) + "&nowait=true"));
    // The one change is the new folder: restarting adds none of its own and does not report the
    // upload again.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_GT(changes[0]["changeId"].get<int64_t>(), lastChange);
}

TEST_F(FakeFeedTest, theFakeEndsCleanlyHoweverItIsAskedToStop) {
    // Both requests at once used to reach a server the main thread was already destroying; the
    // sanitizers of the fake's own build turn that into a failed exit.
    const std::vector<std::pair<FakeService::StopBy, const char*>> ways = {
        {FakeService::StopBy::signal, "signal"},
        {FakeService::StopBy::input, "end of input"},
        {FakeService::StopBy::inputAndSignal, "both at once"},
        {FakeService::StopBy::inputAndSignal, "both at once, again"},
        {FakeService::StopBy::inputAndSignal, "both at once, a third time"}};
    for (const auto& [way, name] : ways) {
        // A request answered first: the server is serving when the stop arrives.
        FakeServiceClient client(fake, fake.accessToken());
        // The root id read by the fixture stays valid in each round, because the state is kept
        // across stops and starts.
        ASSERT_EQ(client.get("/item/" + std::to_string(root) + "/information")->status, 200) << name;
        fake.stop(way);
        const int status = fake.lastExitStatus();
        // The exit code means something only if the process exited by itself, so that is asked
        // first. Even when stopped by a signal, the fake has to end with code 0 and not die of the
        // signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": wait status " << status;
        fake.start();
    }
}

TEST_F(FakeFeedTest, aFakeKeptForTheWholeProcessIsStoppedAtExitButNoneOfAParentsFakes) {
    // Several suites make one fake for the whole process and never destroy it: its state folder
    // must go when the process exits, or every test process leaves one behind. A forked child
    // exiting must leave the fakes it inherited alone.
    int path[2];
    // The child has its own copy of memory, so the name of its state folder can come back only
    // through a pipe.
    ASSERT_EQ(pipe(path), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(path[0]);
        // Deliberately never deleted: what is tested is the clean-up at process exit, not the
        // destructor of a local object.
        auto* kept = new FakeService();
        const std::string& folder = kept->stateDir();
        const bool written =
            write(path[1], folder.data(), folder.size()) == static_cast<ssize_t>(folder.size());
        close(path[1]);
        // std::exit runs the exit handlers and static destructors, which _exit would skip, and
        // does not destroy the fixture's local objects. A short write ends in code 1, which the
        // parent checks.
        std::exit(written ? 0 : 1);
    }
    // The parent must close its own writing end, or the pipe never reports its end and the loop
    // below waits for good.
    close(path[1]);
    std::string keptFolder;
    char buffer[256];
    // The name may arrive in pieces, so reading goes on until the pipe ends with 0 or fails with
    // -1.
    for (ssize_t n; (n = read(path[0], buffer, sizeof buffer)) > 0;) keptFolder.append(buffer, n);
    close(path[0]);
    int status = 0;
    // The child is waited for before its folder is looked up, since the clean-up runs while it
    // exits, after it has closed the pipe.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    // An empty name would make the next check pass without having tested anything.
    ASSERT_FALSE(keptFolder.empty());
    EXPECT_FALSE(std::filesystem::exists(keptFolder)) << keptFolder;
    // The child held a copy of this fake as well. Its exit must not have stopped the process,
    // removed the folder or left the service unable to answer.
    EXPECT_TRUE(fake.running());
    EXPECT_TRUE(std::filesystem::exists(fake.stateDir()));
    EXPECT_EQ(api.get("/item/" + std::to_string(root) + "/information")->status, 200);
}

TEST_F(FakeFeedTest, slowTransfersKeepTheirPaceAndACutUploadCreatesNothing) {
    json file = api.upload(root, "paced.bin", std::string(200000, 'p'));
    std::string id = std::to_string(file["id"].get<int64_t>());
    fake.addFault({{"method", "GET"}, {"path", "/item/" + id + "$"}, {"bytesPerSecond", 1000000}});
    auto start = std::chrono::steady_clock::now();
    auto paced = api.get("/item/" + id);
    ASSERT_TRUE(paced);
    EXPECT_EQ(paced->body.size(), 200000u);
    // 200000 bytes at 1000000 bytes per second take 200 ms; asking for only 150 leaves some slack
    // in how the pace is kept.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    fake.addFault({{"method", "POST"}, {"path", "/file$"}, {"cutAfterBytes", 100000}});
    auto cut =
        api.post("/item/" + std::to_string(root) + "/file", std::string(1 << 20, 'c'),
                 "application/octet-stream", {{"Content-Disposition", "attachment; filename=cut.bin"}});
    EXPECT_TRUE(!cut || cut->status >= 400);
    // Nothing of the 100000 bytes taken before the cut may appear as an item, not even as a
    // shorter file.
    for (auto& item : api.children(root)) EXPECT_NE(item["name"], "cut.bin");
}

// A client that keeps its connections (as the extension's does) sends its next request on the one
// the cut upload used: that request is answered as itself, never taken for the rest of the body.
TEST_F(FakeFeedTest, aRequestAfterACutUploadOnTheSameConnectionIsAnsweredWhole) {
    // Without keep-alive each request would open a new connection, and the test would prove
    // nothing.
    api.client().set_keep_alive(true);
    // The cut after 3000 of 80000 bytes leaves up to 77000 that the client may already have sent
    // on this connection.
    fake.addFault({{"method", "POST"}, {"path", "/file$"}, {"cutAfterBytes", 3000}});
    auto cut =
        api.post("/item/" + std::to_string(root) + "/file", std::string(80000, 'c'),
                 "application/octet-stream", {{"Content-Disposition", "attachment; filename=cut.bin"}});
    EXPECT_TRUE(!cut || cut->status >= 400);
    auto sent =
        api.post("/item/" + std::to_string(root) + "/file", std::string(80000, 'w'),
                 "application/octet-stream", {{"Content-Disposition", "attachment; filename=whole.bin"}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 201) << sent->body;
    // A third request shows that the second upload's body was read exactly to its end as well.
    auto account = api.get("/account");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->status, 200) << account->body;
}

TEST_F(FakeFeedTest, theBinSurvivesARestartAndEmptiesWhole) {
    json folder = api.createFolder(root, "Old");
    json inner = api.upload(folder["id"], "inner.bin", std::string(100, 'i'));
    json other = api.upload(folder["id"], "other.bin", std::string(10, 'o'));
    auto remove = [&](const json& item) {
        return api.json(api.post("/item/delete",
                                 json::array({std::to_string(item["id"].get<int64_t>())}).dump(),
                                 "application/json"));
    };
    remove(inner);  // deleted on its own first, then with its folder
    remove(folder);
    // The restart comes between deleting and emptying, so the bin has to be rebuilt from the
    // stored state.
    fake.restart();
    FakeServiceClient after(fake, api.token());
    // 100 + 10 bytes: the file that was deleted first counts once, and not again with its folder.
    EXPECT_EQ(after.json(after.get("/account"))["diskQuotaDTX"]["binSpace"], 110);
    EXPECT_EQ(after.del("/item/bin")->status, 200);
    json quota = after.json(after.get("/account"))["diskQuotaDTX"];
    EXPECT_EQ(quota["binSpace"], 0);
    EXPECT_EQ(quota["usedSpace"], 0);
    EXPECT_EQ(fake.adminGet("/__admin/state")["users"][0]["binItems"], 0);
    // The contents must be gone from the disk too, not only from the item records.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(fake.stateDir()) / "blobs"));
    (void)other;
}

TEST_F(FakeFeedTest, manyClientsAtOnceLoseNothing) {
    constexpr int kClients = 16;
    constexpr int kFilesEach = 8;
    std::string token = fake.accessToken();
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The number c is copied, because the loop changes it while the thread runs. The rest is
        // taken by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, c] {
            FakeServiceClient mine(fake, token);
            for (int f = 0; f < kFilesEach; ++f) {
                std::string name = "c" + std::to_string(c) + "-f" + std::to_string(f);
                httplib::Headers headers = {{"Content-Disposition", "attachment; filename=" + name}};
                auto answer =
                    mine.post("/item/" + std::to_string(root) + "/file", std::string(50000, char('a' + c)),
                              "application/octet-stream", headers);
                // A missing answer has no status to read, so it is tested for first.
                if (!answer || answer->status != 201) failures++;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(api.children(root).size(), size_t(kClients * kFilesEach));
    json changes = feed(0);
    std::set<int64_t> ids;
    for (auto& change : changes) ids.insert(change["changeId"].get<int64_t>());
    // The set drops duplicates, so 16 * 8 = 128 ids mean that no upload's change was lost and no
    // two shared a number.
    EXPECT_EQ(ids.size(), size_t(kClients * kFilesEach));
}

TEST_F(FakeFeedTest, aBurstOfNewConnectionsWaitsToBeTakenInsteadOfBeingDropped) {
    // Stopped, the fake takes no connection: every one opened meanwhile must wait in its listening
    // socket's queue. A short queue drops the rest, which TCP tries again only a second later.
    constexpr int kConnections = 32;
    ASSERT_EQ(::kill(fake.pid(), SIGSTOP), 0);
    // Wakes the fake on every way out, a failed ASSERT included, since a stopped process could not
    // answer or shut down in order. It is declared before the socket closer and so runs after it.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{fake.pid()};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(fake.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> sockets;
    // Refers to the list instead of copying it, so sockets added later are closed too.
    struct Close {
        std::vector<pollfd>& sockets;
        ~Close() {
            for (const auto& socket : sockets) ::close(socket.fd);
        }
    } close{sockets};
    for (int i = 0; i < kConnections; ++i) {
        // Non-blocking, so a connection that finds no room in the queue does not hold up the ones
        // after it.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // Listed before connecting, so the socket is closed even if the check below ends the test.
        sockets.push_back({fd, POLLOUT, 0});
        int started = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(started == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // A connection is made once its socket can be written to.
    int made = 0;
    // The fake stays stopped, so its queue does not empty and a connection left out cannot get in
    // by trying again; the deadline ends the wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (made < kConnections && std::chrono::steady_clock::now() < deadline) {
        if (::poll(sockets.data(), sockets.size(), 100) < 0) break;
        for (auto& socket : sockets) {
            if (!(socket.revents & POLLOUT) || socket.events == 0) continue;
            // A failed connection can make its socket writable as well; the pending error tells
            // the two apart.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            EXPECT_EQ(error, 0) << std::strerror(error);
            // Stops asking about this socket. It stays writable, so it would otherwise be counted
            // again in each round.
            socket.events = 0;
            ++made;
        }
    }
    EXPECT_EQ(made, kConnections);
}

}  // namespace
}  // namespace tessel::test
