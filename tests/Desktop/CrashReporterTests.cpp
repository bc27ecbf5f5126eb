/*
 * Exercises crash reporting end to end, through real process deaths and through errors recorded in
 * the running process, and reads the reports back from a temporary folder. A crash test forks,
 * configures the reporter in the child alone, lets it die and inspects from the parent what is on
 * disk. The recording tests use the test process's own shared reporter, so their fixture resets it
 * afterwards. The remaining tests hand input straight to the decoder and the scrubber, with no
 * folder or child process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stdexcept>

#include "CrashReporting/CrashReportFile.h"
#include "CrashReporting/CrashReporter.h"
#include "CrashReporting/SecretScrubber.h"
#include "TemporaryFolder.h"

namespace platform::crashreporting {
namespace {

namespace fs = std::filesystem;
using Kind = CrashReportFile::Kind;

Options optionsFor(const fs::path& folder) {
    Options options("1:123456789012:linux:0123abcd", "123456789012");
    options.apiKey = "an-api-key-that-must-not-reach-a-report";
    options.reportsFolder = folder;
    return options;
}

// The mask drops the file-type bits of st_mode, leaving only permissions to compare. A failed stat
// is reported, but the test carries on with mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Runs `crash` in a child process that configured the reporter, and returns how the child ended.
int crashInChild(const fs::path& folder, const std::function<void()>& crash) {
    // The child works on its own copy of the process memory, so configuring the reporter there
    // leaves the parent's shared instance unconfigured.
    pid_t child = ::fork();
    if (child == 0) {
        CrashReporter::shared().configure(optionsFor(folder));
        // No exception may reach the test framework from here: it would catch it and carry on.
        [&]() noexcept { crash(); }();
        ::_exit(0);  // the crash did not happen
    }
    // Zero decodes as a normal exit with code 0, so a wait that fills in nothing reads as a child
    // that did not crash.
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// The message carries a credential, so the uncaught-exception case also proves that exception
// texts are scrubbed before they are written.
[[noreturn]] void throwUncaught() {
    throw std::runtime_error("sync failed: Authorization: Bearer s3cr3t-token");
}

TEST(CrashReporterTest, ACrashInAChildLeavesExactlyOneDecodableReport) {
    struct Case {
        const char* name;
        std::function<void()> crash;
        Kind kind;
        std::string reportName;
        std::string reasonPart;
    };
    const Case cases[] = {
        {"bad pointer",
         [] {
             // Both volatiles are needed: the compiler may neither reason about the address nor
             // drop the store, so the write really faults. The address then has to reappear in the
             // expected reason.
             volatile std::uintptr_t address =
                 0x10;  // not null: the undefined-behaviour checker would stop first
             *reinterpret_cast<volatile int*>(address) = 1;
         },
         Kind::fatalSignal, "SIGSEGV", "Fatal signal 11 at address 0x10"},
        {"abort", [] { std::abort(); }, Kind::fatalSignal, "SIGABRT", "Fatal signal 6"},
        {"signal sent", [] { ::raise(SIGBUS); }, Kind::fatalSignal, "SIGBUS", "Fatal signal 7"},
        {"uncaught exception (then abort: still one report)", [] { throwUncaught(); },
         Kind::uncaughtException, "std::runtime_error", "sync failed: Authorization: <redacted>"},
        {"terminate without exception", [] { std::terminate(); }, Kind::uncaughtException, "std::terminate",
         "terminate called without an active exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tessel::testing::TemporaryFolder temporary;
        // Nothing in the test creates these nested folders, so a report can only appear if the
        // reporter makes the whole path.
        fs::path folder = temporary.path() / "state" / "Lumora" / "CrashReports";
        int status = crashInChild(folder, c.crash);
        // Ended by the signal, or by the sanitizer that the signal was handed on to.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not crash";

        auto reports = CrashReportFile::list(folder);
        // An uncaught exception passes two crash paths, terminate and then the SIGABRT raised by
        // abort; a report from each would make this 2. The assertion also guards the reports[0]
        // accesses below.
        ASSERT_EQ(reports.size(), 1u);
        // Counts the raw directory entries instead of trusting list(), so a leftover file of any
        // name is noticed.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
                  1);  // no temp left
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(reports[0]), 0600u);
        auto report = CrashReportFile::read(reports[0]);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->kind, c.kind);
        EXPECT_EQ(report->name, c.reportName);
        EXPECT_NE(report->reason.find(c.reasonPart), std::string::npos) << report->reason;
        EXPECT_EQ(report->reason.find("s3cr3t"), std::string::npos);
        EXPECT_GT(report->pid, 0);
        // The report must carry the pid of the process that died, not that of the parent reading
        // it.
        EXPECT_NE(report->pid, ::getpid());
        EXPECT_FALSE(report->process.empty());
        // In milliseconds since the Unix epoch this bound falls in 2020; a time taken in seconds
        // would be a thousand times too small and fail.
        EXPECT_GT(report->timeMilliseconds, 1'600'000'000'000);
        if (c.kind == Kind::fatalSignal) {
            EXPECT_FALSE(report->frames.empty());
            // Derives the signal from the expected name. Any name other than the two listed falls
            // through to SIGABRT, so a case for a further signal needs its own branch.
            EXPECT_EQ(report->signal, c.reportName == "SIGSEGV"  ? SIGSEGV
                                      : c.reportName == "SIGBUS" ? SIGBUS
                                                                 : SIGABRT);
        }
    }
}

class CrashReporterRecordTest : public ::testing::Test {
protected:
    void TearDown() override { CrashReporter::shared().resetForTesting(); }
    tessel::testing::TemporaryFolder temporary;
    // Must stay declared after `temporary`, since members are initialised in declaration order.
    fs::path folder = temporary.path() / "CrashReports";
};

TEST_F(CrashReporterRecordTest, NothingIsWrittenBeforeConfiguration) {
    CrashReporter::shared().record({"someone - performRequest", "failed"});
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(CrashReporter::shared().isConfigured());
}

TEST_F(CrashReporterRecordTest, RecordedErrorsAreNonFatalReportsWithoutCredentials) {
    CrashReporter::shared().configure(optionsFor(folder));
    EXPECT_EQ(CrashReporter::shared().reportsFolder(), folder);
    CrashReporter::shared().record({"a@b.fr - performJsonRequest", "first"});
    CrashReporter::shared().record(
        {"a@b.fr - performRequest",
         "POST https://h/oauth/token?code=abc123&grant_type=authorization_code failed"});

    auto reports = CrashReportFile::list(folder);
    ASSERT_EQ(reports.size(), 2u);
    std::vector<CrashReportFile> decoded;
    for (auto& path : reports) {
        auto report = CrashReportFile::read(path);
        ASSERT_TRUE(report);
        EXPECT_EQ(modeOf(path), 0600u);
        decoded.push_back(*report);
    }
    // Sorting frees the checks from the order in which list() returns files. 'J' sorts before 'R',
    // so the performJsonRequest report comes first.
    std::sort(decoded.begin(), decoded.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(decoded[0].kind, Kind::nonFatalError);
    EXPECT_EQ(decoded[0].name, "a@b.fr - performJsonRequest");
    EXPECT_EQ(decoded[0].reason, "first");
    // Only the value of the code parameter is replaced; authorization_code is itself a value, and
    // stays.
    EXPECT_EQ(decoded[1].reason,
              "POST https://h/oauth/token?code=<redacted>&grant_type=authorization_code failed");
    EXPECT_EQ(decoded[1].pid, ::getpid());
}

// Each é takes two bytes in UTF-8, so the input is exactly 5000 bytes and an odd length after the
// cut would mean half a character. Comparing with a prefix of the same length shows that nothing,
// such as an ellipsis, was appended.
TEST_F(CrashReporterRecordTest, LongTextsAreCutWithoutSplittingACharacter) {
    CrashReporter::shared().configure(optionsFor(folder));
    std::string reason;
    while (reason.size() < 5000) reason += "é";
    CrashReporter::shared().record({"x", reason});
    auto reports = CrashReportFile::list(folder);
    ASSERT_EQ(reports.size(), 1u);
    auto report = CrashReportFile::read(reports[0]);
    ASSERT_TRUE(report);
    EXPECT_LT(report->reason.size(), 4096u);
    EXPECT_EQ(report->reason.size() % 2, 0u);
    EXPECT_EQ(report->reason, reason.substr(0, report->reason.size()));
}

TEST(CrashReportFileTest, TruncatedOrForeignBytesAreNotAReport) {
    EXPECT_FALSE(CrashReportFile::decode({0x12, 0x05, 'a'}));  // a text field cut short
    EXPECT_FALSE(CrashReportFile::decode({0x08, 0x09}));       // unknown kind
    // Decoding alone therefore does not reject a zero-byte file.
    EXPECT_TRUE(CrashReportFile::decode({}));                  // every field at its default
}

TEST(SecretScrubberTest, CredentialsNeverReachAReport) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    // Keys are matched whole, which is why x-error-code and barcode survive, and a key's name
    // appearing as a value (grant_type=refresh_token) is left alone. The escaped quote in the
    // token JSON checks that the value does not end early, which would leave its tail readable. A
    // bare token comes back with "Bearer" capitalised, whatever the input had.
    const Case cases[] = {
        {"header", "Authorization: Bearer eyJ.abc-def", "Authorization: <redacted>"},
        {"header, any case", "authorization:Basic dXNlcjpwYXNz", "authorization:<redacted>"},
        {"JSON header", R"({"Authorization": "Bearer abc", "x": 1})",
         R"({"Authorization": "<redacted>", "x": 1})"},
        {"bare bearer token", "sent bearer abc.def/ghi= to the API", "sent Bearer <redacted> to the API"},
        {"OAuth code in a query", "lumora://login?code=XYZ&state=S1",
         "lumora://login?code=<redacted>&state=<redacted>"},
        {"form body", "grant_type=refresh_token&refresh_token=R1&client_secret=C1",
         "grant_type=refresh_token&refresh_token=<redacted>&client_secret=<redacted>"},
        {"token JSON", R"({"access_token":"A1","refresh_token" : "R\"1","expires_in":3600})",
         R"({"access_token":"<redacted>","refresh_token" : "<redacted>","expires_in":3600})"},
        {"other texts stay", "x-error-code=00217 for user a@b.fr", "x-error-code=00217 for user a@b.fr"},
        {"a word containing code stays", "barcode=1 zipcode=2", "barcode=1 zipcode=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scrubSecrets(c.text), c.expected);
    }
}

}  // namespace
}  // namespace platform::crashreporting
