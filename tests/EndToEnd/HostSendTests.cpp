// What the user puts in the folder reaching the local fake service through the real
// lumora-extension: a burst of files created at once, and a host killed (SIGKILL) at random points
// while it sends, started again by D-Bus activation each time, converging with every file on the
// service once and whole. Waits follow the kernel's events (the fake's blob folder, the host's
// state folder, the bus), never sleeps.
//
// The kill test is seeded: TESSEL_KILL_SEED repeats a run, TESSEL_KILL_POINTS sets how many kills
// one run makes (scripts/kill-trials runs many).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "EndToEndSupport.h"
#include "Environments/ResolveAppEnvironment.h"
#include "HostEndToEnd.h"

namespace tessel::endtoend {
namespace {

namespace fs = std::filesystem;
using testing::HostEndToEnd;
using namespace std::chrono_literals;

std::string seededBytes(std::size_t size, std::mt19937& random) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string describe(const std::map<std::string, std::string>& tree, std::size_t most = 20) {
    std::string text = std::to_string(tree.size()) + " item(s)";
    std::size_t shown = 0;
    for (const auto& [path, digest] : tree) {
        if (++shown > most) break;
        text += "\n  " + path + " " + digest;
    }
    return text;
}

std::size_t acceptedUploads(test::FakeService& fake) {
    std::size_t accepted = 0;
    for (const auto& request : fake.requests())
        if (request.value("method", "") == "POST" && request.value("path", "").ends_with("/file") &&
            request.value("status", 0) >= 200 && request.value("status", 0) < 300)
            ++accepted;
    return accepted;
}

// A run's randomness: the seed (from TESSEL_KILL_SEED, or a fresh one), and the numbers of
// uploads the service has taken when the host is killed (TESSEL_KILL_POINTS of them, 3 unless
// said), all before the last file, so every kill lands while files are still going up.
struct KillPlan {
    unsigned seed = 0;
    std::vector<std::size_t> points;

    static KillPlan make(std::size_t files) {
        KillPlan plan;
        const char* seedText = std::getenv("TESSEL_KILL_SEED");
        plan.seed =
            seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
        const char* pointsText = std::getenv("TESSEL_KILL_POINTS");
        const auto count =
            std::clamp<std::size_t>(pointsText ? std::strtoul(pointsText, nullptr, 10) : 3, 1, 20);
        std::mt19937 random(plan.seed);
        std::uniform_int_distribution<std::size_t> point(1, files - 10);
        std::set<std::size_t> chosen;
        while (chosen.size() < count) chosen.insert(point(random));
        plan.points.assign(chosen.begin(), chosen.end());
        return plan;
    }
    std::string text() const {
        std::string list;
        for (auto point : points) list += (list.empty() ? "" : ", ") + std::to_string(point);
        return "seed " + std::to_string(seed) + " (TESSEL_KILL_SEED=" + std::to_string(seed) +
               " repeats it), kills after " + list + " upload(s)";
    }
};

class HostSend : public ::testing::Test {
protected:
    void SetUp() override {
        signIn = signInAndWaitForTheHost(session);
        ASSERT_FALSE(signIn.domain.empty());
        const auto edition = processAppEnvironment();
        stateFolder = session.dataHome() / edition->appName() / "FileProvider" / signIn.domain;
        blobs = fs::path(session.fake().stateDir()) / "blobs";
        changes = std::make_unique<FolderChanges>(std::vector<std::pair<fs::path, std::uint32_t>>{
            {blobs, FolderChanges::kMovedIn}, {stateFolder, FolderChanges::kAnyChange}});
    }

    // Files the service committed since the test began (a new version counts as well).
    std::size_t committed() const { return changes->movedInto(blobs); }
    // Waits until the service committed `count` files, for as long as files keep coming: only a
    // minute without any is a failure (the host's pace depends on the machine's load).
    bool committedAtLeast(std::size_t count) {
        for (;;) {
            const auto before = committed();
            if (!changes->wait([&] { return committed() >= count || committed() > before; }, 60s))
                return false;
            if (committed() >= count) return true;
        }
    }
    // Waits until the service holds exactly `expected`, looking again whenever the service took a
    // file or the host recorded something.
    bool serviceHolds(const std::map<std::string, std::string>& expected, std::chrono::seconds timeout,
                      std::map<std::string, std::string>& seen) {
        return changes->wait([&] { return (seen = service.tree()) == expected; }, timeout);
    }
    // Every regular file of the replica's folder `name`, with its contents' digest.
    std::map<std::string, std::string> filesOnDisk(const std::string& name) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(signIn.folder / name))
            files[name + "/" + entry.path().filename().string()] =
                entry.is_regular_file() ? serviceDigest(contentsOf(entry.path())) : "not a file";
        return files;
    }

    HostEndToEnd session;
    ServiceClient service{session.fake()};
    HostEndToEnd::SignIn signIn;
    fs::path stateFolder;
    fs::path blobs;
    std::unique_ptr<FolderChanges> changes;
};

TEST_F(HostSend, TwoThousandFilesCreatedAtOnceEachArriveOnce) {
    constexpr std::size_t kFiles = 2000;
    std::mt19937 random(2000);
    std::map<std::string, std::string> expected{{"burst", "/"}};
    std::map<std::string, std::string> files;
    // A new folder and its files at once: the folder is watched while the files appear in it.
    fs::create_directory(signIn.folder / "burst");
    for (std::size_t i = 0; i < kFiles; ++i) {
        const auto bytes = seededBytes(256 + i % 512, random);
        const auto name = "burst/note " + std::to_string(i) + ".txt";
        std::ofstream(signIn.folder / name, std::ios::binary) << bytes;
        files[name] = expected[name] = serviceDigest(bytes);
    }

    ASSERT_TRUE(committedAtLeast(kFiles)) << committed() << " file(s) on the service\n"
                                          << session.busErrors();
    std::map<std::string, std::string> seen;
    EXPECT_TRUE(serviceHolds(expected, 60s, seen)) << describe(seen) << session.busErrors();
    // Each went up once: no retry of an upload the service had taken, no second copy.
    EXPECT_EQ(acceptedUploads(session.fake()), kFiles);
    EXPECT_EQ(committed(), kFiles);
    EXPECT_EQ(filesOnDisk("burst"), files);
}

TEST_F(HostSend, AHostKilledAtRandomPointsWhileSendingConvergesWithEveryFileOnceAndWhole) {
    constexpr std::size_t kFiles = 300;
    const auto plan = KillPlan::make(kFiles);
    std::printf("kill trial: %s\n", plan.text().c_str());
    std::fflush(stdout);
    RecordProperty("killPlan", plan.text());
    SCOPED_TRACE(plan.text());

    // The files are made outside and moved in as one folder, so the host starts sending all of
    // them at once; the service takes its time with each upload, so kills land among uploads
    // under way.
    std::mt19937 random(plan.seed);
    std::map<std::string, std::string> expected{{"batch", "/"}};
    std::map<std::string, std::string> files;
    const auto outside = session.home() / "batch";
    fs::create_directory(outside);
    for (std::size_t i = 0; i < kFiles; ++i) {
        const auto bytes = seededBytes(1000 + random() % 9000, random);
        const auto name = "file " + std::to_string(i) + ".bin";
        std::ofstream(outside / name, std::ios::binary) << bytes;
        files["batch/" + name] = expected["batch/" + name] = serviceDigest(bytes);
    }
    session.fake().addFault({{"method", "POST"}, {"path", "/file$"}, {"delayMs", 40}, {"times", -1}});
    fs::rename(outside, signIn.folder / "batch");

    for (const auto point : plan.points) {
        ASSERT_TRUE(committedAtLeast(point)) << committed() << " file(s) on the service\n"
                                             << session.busErrors();
        const auto host = session.busNameOwner(signIn.domain);
        ASSERT_TRUE(host);
        ::kill(*host, SIGKILL);
        ASSERT_TRUE(waitForExit(*host, 30s));
        ASSERT_TRUE(session.waitForBusNameGone(signIn.domain));
        // What the application's refresh does: D-Bus activation starts the host again.
        signalWorkingSet(session, signIn.domain);
        ASSERT_TRUE(session.waitForBusName(signIn.domain)) << session.busErrors();
    }

    session.fake().clearFaults();
    std::map<std::string, std::string> seen;
    EXPECT_TRUE(serviceHolds(expected, 180s, seen)) << describe(seen) << session.busErrors();
    // Nothing was renamed aside or left half-written on disk either.
    EXPECT_EQ(filesOnDisk("batch"), files);
    std::printf("kill trial: %zu upload(s) taken for %zu files\n", acceptedUploads(session.fake()), kFiles);
}

}  // namespace
}  // namespace tessel::endtoend
