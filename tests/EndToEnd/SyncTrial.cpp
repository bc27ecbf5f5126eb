#include "SyncTrial.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FileProvider/DomainHostProtocol.h"
#include "FileProvider/Host/HostStateDatabase.h"
#include "FileProvider/Host/ServiceCall.h"
#include "HostEndToEnd.h"
#include "SyncTrialModel.h"
#include "SyncTrialPlan.h"
#include "TemporaryFolder.h"

namespace tessel::endtoend::trials {

namespace {

namespace fs = std::filesystem;
namespace hostprotocol = platform::fileprovider::hostprotocol;
using testing::HostEndToEnd;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a round may take to settle: sanitizer builds of every program on a loaded machine.
constexpr auto kSettleLimit = 300s;
// How long the host may stay settled while the views still differ, waiting for any write of
// the host or the service, before the round counts as one that never converges.
constexpr auto kStallLimit = 20s;
// How long the host is given, once the rest converged, to try what is below a folder it cannot
// read (it does not settle meanwhile: what it cannot apply waits for a retry).
constexpr auto kUnreadableLook = 10s;
// The extension polls the change feed every 30 s while the user is active: a quiet window of a
// few seconds holds one poll at most, and a poll is one request of the feed when nothing changed.
constexpr std::size_t kPollsInAWindow = 1;

// A round that cannot go on: what went wrong, in the test's words.
struct TrialFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The last `lines` lines of `text`.
std::string tail(const std::string& text, std::size_t lines) {
    std::size_t at = text.size();
    for (std::size_t n = 0; n <= lines; ++n) {
        if (at == 0) return text;
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) return text;
    }
    return text.substr(at + 1);
}

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw TrialFailure("cannot write " + path.string() + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void writeFile(const fs::path& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0) throw TrialFailure("cannot open " + path.string() + ": " + std::strerror(errno));
    writeAll(fd, bytes, path);
}

// What the folder holds at `path` (a folder with everything below it), "" being `path` itself.
Tree treeAt(const fs::path& path) {
    const auto status = fs::symlink_status(path);
    if (fs::is_directory(status)) {
        auto tree = folderTree(path);
        tree[""] = "/";
        return tree;
    }
    if (fs::is_regular_file(status)) {
        std::ifstream in(path, std::ios::binary);
        return {{"", serviceDigest({std::istreambuf_iterator<char>(in), {}})}};
    }
    return {{"", fs::exists(status) ? "special" : "nothing"}};
}

// The entries of `tree` at `folder` or below it (`inside`), or the others.
Tree part(const Tree& tree, const std::string& folder, bool inside) {
    Tree out;
    for (const auto& [path, digest] : tree)
        if (isSameOrBelow(path, folder) == inside) out.emplace(path, digest);
    return out;
}

// Runs a tool as users do, to its end; throws with what it said when it fails.
void runTool(const std::vector<std::string>& command) {
    testing::ChildOptions options;
    options.mergeStandardError = true;
    testing::ChildProcess tool(command.front(), {command.begin() + 1, command.end()}, options);
    const auto output = tool.readAll(120s);
    const int status = tool.wait();
    if (status != 0) {
        std::string line;
        for (const auto& word : command) line += (line.empty() ? "" : " ") + word;
        throw TrialFailure(line + " failed (" + std::to_string(status) + "): " + output);
    }
}

// Makes `items` below a new folder `top`, folders and files with modes and dates of their own
// (a day in the past), as an unpacked project has: the tools set them after making each item.
void stageTree(const fs::path& top, const std::vector<TreeItem>& items) {
    if (::mkdir(top.c_str(), 0750) != 0)
        throw TrialFailure("cannot make " + top.string() + ": " + std::strerror(errno));
    std::vector<fs::path> made{top};
    for (const auto& item : items) {
        const auto path = top / item.path;
        if (item.folder) {
            if (::mkdir(path.c_str(), 0750) != 0)
                throw TrialFailure("cannot make " + path.string() + ": " + std::strerror(errno));
        } else {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
            if (fd < 0) throw TrialFailure("cannot open " + path.string() + ": " + std::strerror(errno));
            writeAll(fd, item.bytes, path);
        }
        made.push_back(path);
    }
    // The deepest first, so a folder's date stays once what is in it was dated.
    std::sort(made.begin(), made.end(),
              [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
    const timespec dayAgo{::time(nullptr) - 86400, 0};
    const timespec dates[2] = {dayAgo, dayAgo};
    for (const auto& path : made) ::utimensat(AT_FDCWD, path.c_str(), dates, AT_SYMLINK_NOFOLLOW);
}

// Whether process `pid` holds a capability that passes over file modes (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH).
bool passesOverFileModes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) & 0b110) != 0;
    return false;
}

// Everything under `root` but `skipped`, by path, with its kind and size.
std::map<std::string, std::string> listingOutside(const fs::path& root, const fs::path& skipped) {
    std::map<std::string, std::string> listing;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        const auto status = it->symlink_status();
        std::string kind = fs::is_directory(status) ? "folder" : fs::is_symlink(status) ? "link" : "file";
        if (fs::is_regular_file(status)) kind += " of " + std::to_string(it->file_size(error)) + " bytes";
        listing[it->path().lexically_relative(root).string()] = kind;
    }
    return listing;
}

}  // namespace

class SyncTrial::Runner {
public:
    // What a run made: printed at its end and with a failure.
    struct Statistics {
        int rounds = 0;
        int operations = 0;
        int kills = 0;
        int faultRules = 0;
        int faultsHit = 0;
        int conflicts = 0;
        int sameItemRounds = 0;
        int pairs[SameItemPair::kTimings] = {};
        // Spaced pairs whose folder operation came after the host had brought the service's.
        int pairsAfterTheService = 0;
        int unreadable = 0;
        int calmWindows = 0;

        std::string text() const {
            using T = SameItemPair::Timing;
            auto count = [&](T timing) { return pairs[static_cast<std::size_t>(timing)]; };
            return std::to_string(rounds) + " round(s), " + std::to_string(operations) + " operation(s), " +
                   std::to_string(kills) + " kill(s), " + std::to_string(faultsHit) +
                   " fault(s) answered of " + std::to_string(faultRules) + " rule(s), " +
                   std::to_string(conflicts) + " conflict(s), " + std::to_string(sameItemRounds) +
                   " same-item round(s) (" + std::to_string(count(T::hostDown)) +
                   " pair(s) with the host down, " + std::to_string(count(T::atOnce)) + " at once, " +
                   std::to_string(count(T::spaced)) + " spaced, " + std::to_string(pairsAfterTheService) +
                   " of them after the service's change), " + std::to_string(unreadable) +
                   " unreadable folder(s), calm in " + std::to_string(calmWindows) + " quiet window(s)";
        }
    };

    Runner(std::uint64_t seed, int rounds, RoundSource next, std::string setting)
        : seed_(seed),
          rounds_(rounds),
          next_(std::move(next)),
          setting_(std::move(setting)),
          timing_(~seed),
          calmDraw_(seed ^ 0x63616c6d) {}

    void setTimeLimit(std::chrono::seconds limit) { timeLimit_ = limit; }
    void setCalm(std::chrono::seconds window, double share) {
        calmWindow_ = window;
        calmShare_ = share;
    }

    // Runs every round; empty when each converged, otherwise what failed and where.
    std::string run() {
        if (timeLimit_) runDeadline_ = Clock::now() + *timeLimit_;
        std::printf("sync trial: seed %llu (TESSEL_SYNC_SEED=%llu%s repeats it), %d round(s)\n",
                    static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_),
                    setting_.c_str(), rounds_);
        std::fflush(stdout);
        RoundPlan plan;
        plan.number = 0;
        try {
            setUp();
            // The empty account first: signed in, listed, nothing on either side.
            if (auto failure = settle(plan); !failure.empty()) return report(plan, failure);
            for (int round = 1; round <= rounds_; ++round) {
                plan = next_(round, model_);
                if (auto failure = play(plan); !failure.empty()) return report(plan, failure);
                ++statistics_.rounds;
            }
        } catch (const std::exception& e) {
            return report(plan, e.what());
        }
        std::printf("sync trial: seed %llu converged: %s\n", static_cast<unsigned long long>(seed_),
                    statistics_.text().c_str());
        std::fflush(stdout);
        return {};
    }

private:
    void setUp() {
        signIn_ = signInAndWaitForTheHost(session_);
        if (signIn_.domain.empty()) throw TrialFailure("the sign-in failed: " + signIn_.errors);
        domain_ = signIn_.domain;
        replica_ = signIn_.folder;
        const auto edition = processAppEnvironment();
        stateFolder_ = session_.dataHome() / edition->appName() / "FileProvider" / domain_;
        const fs::path fakeState = session_.fake().stateDir();
        changes_ = std::make_unique<FolderChanges>(
            std::vector<std::pair<fs::path, std::uint32_t>>{{stateFolder_, FolderChanges::kAnyChange},
                                                            {fakeState / "blobs", FolderChanges::kMovedIn},
                                                            {fakeState, FolderChanges::kMovedIn}});
        hostPid_ = session_.busNameOwner(domain_);
        hostUp_ = hostPid_.has_value();
        homeListing_ = listingOutside(session_.home(), replica_);
        outside_ = copies_.path() / "outside";
        fs::create_directories(outside_);
        // Folders made unreadable are so to the host only when it cannot pass over file modes
        // (HostEndToEnd drops those capabilities where this process may), and this process reads
        // them still only when it can (root): elsewhere such a round is made without the folder's
        // mode taken away.
        if (hostPid_ && passesOverFileModes(*hostPid_)) {
            std::printf(
                "sync trial: the host passes over file modes (root, and no CAP_SETPCAP to drop that): "
                "folders are not made unreadable\n");
            modesHonoured_ = false;
        } else if (!passesOverFileModes(::getpid())) {
            std::printf(
                "sync trial: this process cannot read a folder whose mode is taken away (not root): "
                "folders are not made unreadable\n");
            modesHonoured_ = false;
        }
    }

    // One round: its faults, its operations (with the host down for a conflict round, or killed
    // where the plan says), then the wait until the host settled and the checks.
    std::string play(RoundPlan& plan) {
        const auto pairs = plan.pairs.empty()
                               ? std::string()
                               : ", " + std::to_string(plan.pairs.size()) + " same-item pair(s) " +
                                     toString(plan.pairs.front().timing);
        std::printf("sync trial: round %d of %d: %zu operation(s)%s%s%s%s%s\n", plan.number, rounds_,
                    plan.operations.size(), plan.spaced ? ", spaced" : "", plan.killBefore ? ", a kill" : "",
                    plan.faults.empty() ? "" : ", faults",
                    plan.hostDown ? ", made while the host is down" : "", pairs.c_str());
        std::fflush(stdout);
        statistics_.operations += static_cast<int>(plan.operations.size());
        statistics_.sameItemRounds += !plan.pairs.empty();
        for (const auto& pair : plan.pairs) {
            statistics_.operations += static_cast<int>(pair.remote.size() + pair.local.size());
            ++statistics_.pairs[static_cast<std::size_t>(pair.timing)];
        }
        statistics_.conflicts += static_cast<int>(plan.conflicts.size());
        statistics_.faultRules += static_cast<int>(plan.faults.size());
        ids_ = serviceIds();
        for (const auto& rule : plan.faults) session_.fake().addFault(rule);
        if (plan.hostDown) stopHost(plan.stopByKill);
        std::optional<ClosedFolder> closed;
        if (plan.unreadable && modesHonoured_) closed.emplace(replica_ / *plan.unreadable);
        for (std::size_t i = 0; i < plan.operations.size(); ++i) {
            if (plan.killBefore == i) {
                killHost();
                if (plan.restartAtOnce) startHost();
            }
            const auto& operation = plan.operations[i];
            try {
                apply(operation);
            } catch (const std::exception& e) {
                throw TrialFailure("operation " + std::to_string(i + 1) + " (" + operation.describe() +
                                   ") failed: " + e.what());
            }
            if (plan.spaced) {
                if (operation.side == Side::remote && hostUp_ && chance(0.5))
                    signalWorkingSet(session_, domain_);
                changes_->waitForEvent(std::chrono::milliseconds(50 + timing_() % 750));
            }
        }
        makePairs(plan);
        if (plan.killBefore == plan.operations.size()) {
            for (int n = 0; n < plan.killAfterHostEvents; ++n)
                if (!changes_->waitForEvent(5s)) break;
            killHost();
        }
        if (!hostUp_) startHost();
        if (!plan.faults.empty()) {
            // The faults stay while the host works through the round, and go before the checks.
            signalWorkingSet(session_, domain_);
            waitUntilSettled(std::min<std::chrono::milliseconds>(120s, leftOfRun()));
            for (const auto& rule : session_.fake().adminGet("/__admin/faults"))
                statistics_.faultsHit += rule.value("applied", 0);
            session_.fake().clearFaults();
        }
        if (closed) {
            if (auto failure = watchUnreadable(plan); !failure.empty()) return failure;
            closed.reset();
            ++statistics_.unreadable;
        }
        if (auto failure = settle(plan); !failure.empty()) return failure;
        if (calmWindow_ > 0s && std::bernoulli_distribution(calmShare_)(calmDraw_)) return checkCalm();
        return {};
    }

    // A folder made unreadable (mode 000) while it lives; its mode given back at the end.
    class ClosedFolder {
    public:
        explicit ClosedFolder(fs::path path) : path_(std::move(path)) {
            struct stat status {};
            if (::lstat(path_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
                throw TrialFailure("no folder to make unreadable at " + path_.string());
            mode_ = status.st_mode & 07777;
            if (::chmod(path_.c_str(), 0) != 0)
                throw TrialFailure("cannot make " + path_.string() + " unreadable: " + std::strerror(errno));
        }
        ~ClosedFolder() { ::chmod(path_.c_str(), mode_); }
        ClosedFolder(const ClosedFolder&) = delete;
        ClosedFolder& operator=(const ClosedFolder&) = delete;

    private:
        fs::path path_;
        mode_t mode_ = 0755;
    };

    // While the round's folder is unreadable to the host: nothing below it deleted or made twice
    // on the service (it holds there exactly what the round's operations left), and the folder
    // there as it was before the round; waits until the rest converged, then gives the host a
    // while to try what is below the folder, and looks again.
    std::string watchUnreadable(const RoundPlan& plan) {
        const auto& closed = *plan.unreadable;
        const auto before = part(model_.disk(), closed, true);
        const auto after = part(plan.expected.service(), closed, true);
        auto problems = [&](const Views& views) {
            std::string text;
            if (const auto service = part(views.service, closed, true); service != after)
                text += "  the service below it, against what the round left there:\n" +
                        treeDifferences(after, service);
            if (const auto disk = part(views.disk, closed, true); disk != before)
                text +=
                    "  the folder below it, against what it held before the round (the host reached into "
                    "it):\n" +
                    treeDifferences(before, disk);
            return text.empty()
                       ? text
                       : "while \"" + closed + "\" was unreadable here:\n" + text + differences(views);
        };
        auto converged = [&](const Views& views) {
            return views.expected.problems.empty() &&
                   part(views.disk, closed, false) == part(views.expected.disk, closed, false) &&
                   part(views.service, closed, false) == part(views.expected.service, closed, false);
        };
        // As the application's refresh does, and settle() after it: the service's changes of the
        // round reach the host at once, not only at its next poll of the change feed, which may
        // come after the wait for its writes below has given up.
        signalWorkingSet(session_, domain_);
        const auto deadline =
            std::min(Clock::now() + kSettleLimit, runDeadline_.value_or(Clock::time_point::max()));
        for (;;) {
            const auto views = read(plan);
            if (auto found = problems(views); !found.empty()) return found;
            if (converged(views)) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms ||
                !changes_->waitForEvent(std::min<std::chrono::milliseconds>(left, kStallLimit)))
                return "while \"" + closed +
                       "\" was unreadable here, the rest did not converge (the host stopped writing)" +
                       differences(views);
        }
        waitUntilSettled(std::min<std::chrono::milliseconds>(kUnreadableLook, leftOfRun()));
        return problems(read(plan));
    }

    // Over a quiet window after the round settled, the host asks the service for nothing but its
    // poll of the change feed (every 30 s while the user is active). The window is the
    // measurement itself: it is waited out, with the folder left alone (a look opens folders,
    // which the host answers with a listing).
    std::string checkCalm() {
        // First a change run, as a poll makes it: the service's answer to the host's own last
        // sends (their echo in the change feed) is taken before the window, not in it. Then the
        // host answers that and the round's last look at the folder.
        signalWorkingSet(session_, domain_);
        if (!waitUntilSettled(std::min<std::chrono::milliseconds>(60s, leftOfRun())))
            return "the host did not settle again after a change run and the round's last look";
        // Every request of the host since the last window: none may carry bytes that are not
        // UTF-8 (a name cut inside a character), which the fake's log shows replaced by U+FFFD.
        std::string broken;
        auto latest = [&](const nlohmann::json& entries) {
            for (const auto& entry : entries) {
                requestsSeen_ = std::max(requestsSeen_, entry.value("seq", std::int64_t{0}));
                const auto headers = entry.value("headers", nlohmann::json::object());
                if (!headers.contains("x-deviceid")) continue;
                constexpr const char* kReplaced = "\xEF\xBF\xBD";
                std::string where;
                if (const auto target = entry.value("target", std::string());
                    target.find(kReplaced) != std::string::npos)
                    where += " " + target;
                // (The token's header is never printed: it holds no name.)
                for (const auto& [name, value] : headers.items())
                    if (name != "authorization" && value.is_string() &&
                        value.get<std::string>().find(kReplaced) != std::string::npos)
                        where += " " + name + ": " + value.get<std::string>();
                if (!where.empty())
                    broken += "    " + entry.value("method", std::string()) + " " +
                              entry.value("path", std::string()) + ":" + where + "\n";
            }
        };
        latest(session_.fake().requests(requestsSeen_));
        if (!broken.empty()) return "the host sent bytes that are not UTF-8:\n" + broken;
        const auto start = requestsSeen_;
        std::this_thread::sleep_for(calmWindow_);
        const auto during = session_.fake().requests(start);
        latest(during);
        if (!broken.empty()) return "the host sent bytes that are not UTF-8:\n" + broken;
        std::string seen;
        std::size_t polls = 0;
        std::size_t others = 0;
        for (const auto& entry : during) {
            const auto headers = entry.value("headers", nlohmann::json::object());
            // The sync client's own requests: the test's calls carry no device.
            if (!headers.contains("x-deviceid")) continue;
            const auto method = entry.value("method", std::string());
            const auto path = entry.value("path", std::string());
            const bool poll = method == "GET" && path.ends_with("/account/modification");
            (poll ? polls : others) += 1;
            seen += "    " + method + " " + entry.value("target", path) + " -> " +
                    std::to_string(entry.value("status", 0)) + "\n";
        }
        ++statistics_.calmWindows;
        if (others == 0 && polls <= kPollsInAWindow) return {};
        return "not calm after settling: over a quiet window of " + std::to_string(calmWindow_.count()) +
               " s the host sent " + std::to_string(polls + others) + " request(s), where its polling asks " +
               std::to_string(kPollsInAWindow) + " poll of the change feed at most:\n" + seen;
    }

    // What is left of the run's time limit (a day when it has none).
    std::chrono::milliseconds leftOfRun() const {
        if (!runDeadline_) return 24h;
        return std::max(0ms,
                        std::chrono::duration_cast<std::chrono::milliseconds>(*runDeadline_ - Clock::now()));
    }

    bool chance(double p) { return std::bernoulli_distribution(p)(timing_); }

    // Service path -> item id, as listed now.
    std::map<std::string, std::int64_t> serviceIds() {
        std::map<std::string, std::int64_t> ids{{"", service_.rootId()}};
        for (const auto& [path, item] : service_.items()) ids[path] = item.at("id").get<std::int64_t>();
        return ids;
    }

    std::int64_t idOf(const std::string& path) const {
        auto found = ids_.find(path);
        if (found == ids_.end()) throw TrialFailure("the service has no item at \"" + path + "\"");
        return found->second;
    }

    // Items at or below `from` are at or below `to` now (`to` empty: gone).
    void rekey(const std::string& from, const std::optional<std::string>& to) {
        std::map<std::string, std::int64_t> moved;
        for (auto it = ids_.begin(); it != ids_.end();) {
            if (!it->first.empty() && isSameOrBelow(it->first, from)) {
                if (to) moved[*to + it->first.substr(from.size())] = it->second;
                it = ids_.erase(it);
            } else {
                ++it;
            }
        }
        ids_.insert(moved.begin(), moved.end());
    }

    void apply(const Operation& operation) {
        using K = Operation::Kind;
        if (operation.side == Side::local) {
            const auto path = replica_ / operation.path;
            switch (operation.kind) {
                case K::createFile:
                    return writeFile(path, operation.bytes, O_CREAT | O_EXCL);
                case K::createFolder:
                    if (::mkdir(path.c_str(), 0755) != 0)
                        throw TrialFailure("cannot make " + path.string() + ": " + std::strerror(errno));
                    return;
                case K::overwrite:
                    return writeFile(path, operation.bytes, O_TRUNC);
                case K::append:
                    return writeFile(path, operation.bytes, O_APPEND);
                case K::editorSave: {
                    if (operation.tool) {
                        // sed writes what it makes of the file to a temporary file beside it and
                        // renames that over the file: every line deleted, the new contents read in
                        // after the last.
                        const auto contents = outside_ / ("saved " + std::to_string(++made_));
                        writeFile(contents, operation.bytes, O_CREAT | O_EXCL);
                        return runTool({"/bin/sed", "-i", "-e", "$r " + contents.string(), "-e", "d", "--",
                                        path.string()});
                    }
                    // As editors save: the new contents in a temporary file beside it, renamed over.
                    const auto temporary = path.parent_path() / ("." + path.filename().string() + ".swp");
                    writeFile(temporary, operation.bytes, O_CREAT | O_EXCL);
                    if (::rename(temporary.c_str(), path.c_str()) != 0)
                        throw TrialFailure("cannot save " + path.string() + ": " + std::strerror(errno));
                    return;
                }
                case K::rename:
                case K::move: {
                    const auto target = replica_ / operation.target;
                    if (operation.tool)
                        return runTool({"/bin/mv", "-T", "--", path.string(), target.string()});
                    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
                        throw TrialFailure("cannot move " + path.string() + ": " + std::strerror(errno));
                    return;
                }
                case K::remove:
                    return removeHere(path);
                case K::copyTree:
                case K::unpackTree: {
                    const auto folder = outside_ / ("tree " + std::to_string(++made_));
                    fs::create_directories(folder);
                    const auto name = nameOf(operation.path);
                    stageTree(folder / name, operation.tree);
                    if (operation.kind == K::copyTree)
                        return runTool({"/bin/cp", "-a", "--", (folder / name).string(), path.string()});
                    const auto archive = folder.string() + ".tar";
                    runTool({"/bin/tar", "-c", "-f", archive, "-C", folder.string(), "--", name});
                    return runTool({"/bin/tar", "-x", "-f", archive, "-C", path.parent_path().string()});
                }
                case K::replaceByFolder:
                    removeHere(path);
                    if (::mkdir(path.c_str(), 0755) != 0)
                        throw TrialFailure("cannot make " + path.string() + ": " + std::strerror(errno));
                    if (!operation.target.empty())
                        writeFile(replica_ / operation.target, operation.bytes, O_CREAT | O_EXCL);
                    return;
                case K::replaceByFile:
                    removeHere(path);
                    return writeFile(path, operation.bytes, O_CREAT | O_EXCL);
                case K::replaceByLink: {
                    const auto held = outside_ / operation.aside;
                    moveAcross(path, held);
                    heldTrees_[operation.aside] = treeAt(held);
                    const auto target = operation.outside ? held : replica_ / operation.target;
                    if (::symlink(target.c_str(), path.c_str()) != 0)
                        throw TrialFailure("cannot link " + path.string() + ": " + std::strerror(errno));
                    return;
                }
                case K::putBack: {
                    const auto held = outside_ / operation.aside;
                    // Nothing was written through the link, or to the item it stood for.
                    if (const auto now = treeAt(held); now != heldTrees_[operation.aside])
                        throw TrialFailure("the item held outside as \"" + operation.aside +
                                           "\" changed while a link stood in its place:\n" +
                                           treeDifferences(heldTrees_[operation.aside], now));
                    if (!fs::is_symlink(fs::symlink_status(path)) || ::unlink(path.c_str()) != 0)
                        throw TrialFailure("no link to remove at " + path.string());
                    moveAcross(held, path);
                    heldTrees_.erase(operation.aside);
                    return;
                }
            }
            return;
        }
        const auto parent = parentOf(operation.path);
        const auto name = nameOf(operation.path);
        switch (operation.kind) {
            case K::createFile:
                ids_[operation.path] = service_.upload(idOf(parent), name, operation.bytes);
                return;
            case K::createFolder:
                ids_[operation.path] = service_.folder(idOf(parent), name);
                return;
            case K::overwrite:
            case K::editorSave:
                service_.upload(idOf(parent), name, operation.bytes);
                return;
            case K::append:
                service_.upload(idOf(parent), name, operation.after);
                return;
            case K::rename:
            case K::move: {
                const auto id = idOf(operation.path);
                // A move that also takes a new name is a rename where it is, then the move.
                if (nameOf(operation.target) != name) service_.rename(id, nameOf(operation.target));
                if (parentOf(operation.target) != parent) service_.move(id, idOf(parentOf(operation.target)));
                rekey(operation.path, operation.target);
                return;
            }
            case K::remove:
                service_.remove(idOf(operation.path));
                rekey(operation.path, std::nullopt);
                return;
            case K::replaceByFolder:
                service_.remove(idOf(operation.path));
                rekey(operation.path, std::nullopt);
                ids_[operation.path] = service_.folder(idOf(parent), name);
                if (!operation.target.empty())
                    ids_[operation.target] =
                        service_.upload(ids_[operation.path], nameOf(operation.target), operation.bytes);
                return;
            case K::replaceByFile:
                service_.remove(idOf(operation.path));
                rekey(operation.path, std::nullopt);
                ids_[operation.path] = service_.upload(idOf(parent), name, operation.bytes);
                return;
            default:
                throw TrialFailure("the service side cannot make this operation");
        }
    }

    void removeHere(const fs::path& path) {
        std::error_code error;
        if (fs::remove_all(path, error) == 0 || error)
            throw TrialFailure("cannot delete " + path.string() + ": " +
                               (error ? error.message() : "nothing there"));
    }

    // A move in or out of the folder, as `mv` makes it when the two are on different file systems.
    void moveAcross(const fs::path& from, const fs::path& to) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno != EXDEV) throw TrialFailure("cannot move " + from.string() + ": " + std::strerror(errno));
        runTool({"/bin/mv", "-T", "--", from.string(), to.string()});
    }

    // Holds the host stopped (SIGSTOP) while it lives: every thread of it stopped, so nothing it
    // does reaches the folder or the service meanwhile; the kernel queues the folder's events for
    // it. Nothing tells another process's stop (a pidfd tells only its end), so the threads'
    // states are read until each is stopped; that takes a few scheduler turns.
    class HeldStopped {
    public:
        explicit HeldStopped(pid_t pid) : pid_(pid) {
            if (::kill(pid_, SIGSTOP) != 0)
                throw TrialFailure("cannot stop the host: " + std::string(std::strerror(errno)));
            const auto deadline = Clock::now() + 30s;
            while (!allStopped()) {
                if (Clock::now() > deadline) {
                    ::kill(pid_, SIGCONT);
                    throw TrialFailure("the host did not stop on SIGSTOP");
                }
                std::this_thread::yield();
            }
        }
        ~HeldStopped() { ::kill(pid_, SIGCONT); }
        HeldStopped(const HeldStopped&) = delete;
        HeldStopped& operator=(const HeldStopped&) = delete;

    private:
        bool allStopped() const {
            std::error_code error;
            const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
            for (const auto& task : fs::directory_iterator(tasks, error)) {
                std::ifstream in(task.path() / "stat");
                std::string stat((std::istreambuf_iterator<char>(in)), {});
                // "pid (name) S ...": the name may hold anything, so the state follows its last ")".
                const auto close = stat.rfind(')');
                if (close == std::string::npos || close + 2 >= stat.size()) continue;
                const char state = stat[close + 2];
                if (state != 'T' && state != 't') return false;
            }
            return !error;
        }

        pid_t pid_;
    };

    // The round's same-item pairs (all of one timing): the service's operations, then the
    // folder's, as their timing says; records what the folder showed of the service's operations
    // when its own were made.
    void makePairs(RoundPlan& plan) {
        using T = SameItemPair::Timing;
        if (plan.pairs.empty()) return;
        const auto timing = plan.pairs.front().timing;
        if (std::any_of(plan.pairs.begin(), plan.pairs.end(),
                        [&](const SameItemPair& pair) { return pair.timing != timing; }) ||
            (timing == T::hostDown) == hostUp_)
            throw TrialFailure("the round's same-item pairs do not fit the host's state");
        if (timing == T::atOnce) {
            // Held stopped for each pair only: what the host was doing meanwhile (a transfer of
            // the round's other operations) waits no longer than it must.
            for (auto& pair : plan.pairs) {
                HeldStopped held(hostPid());
                for (const auto& operation : pair.remote) applyForPair(pair, operation);
                makeLocalPart(pair);
            }
            return;
        }
        for (auto& pair : plan.pairs)
            for (const auto& operation : pair.remote) applyForPair(pair, operation);
        std::optional<HeldStopped> held;
        if (timing == T::spaced) {
            // A moment while the host runs: it may hear of the service's changes (it often does
            // when told) and bring them to the folder, or not yet.
            if (chance(0.6)) signalWorkingSet(session_, domain_);
            for (auto n = timing_() % 12; n > 0; --n)
                if (!changes_->waitForEvent(1s)) break;
            held.emplace(hostPid());
        }
        for (auto& pair : plan.pairs) {
            makeLocalPart(pair);
            statistics_.pairsAfterTheService += pair.seen != SameItemPair::Seen::none;
        }
    }

    pid_t hostPid() {
        const auto pid = session_.busNameOwner(domain_);
        if (!pid) throw TrialFailure("no host to hold stopped: it ended by itself");
        return *pid;
    }

    void applyForPair(const SameItemPair& pair, const Operation& operation) {
        try {
            apply(operation);
        } catch (const std::exception& e) {
            throw TrialFailure("the same-item pair's operation (" + operation.describe() +
                               ") failed: " + e.what() + "\n" + pair.describe());
        }
    }

    // The folder's operations of a pair, made against what the folder shows now (the host is down
    // or held stopped): left out from the first that finds nothing to act on, and all of them when
    // the folder shows part of the service's change.
    void makeLocalPart(SameItemPair& pair) {
        const auto shown = diskAt(pair.remotePaths());
        pair.seen = shown == pair.remoteBefore()  ? SameItemPair::Seen::none
                    : shown == pair.remoteAfter() ? SameItemPair::Seen::all
                                                  : SameItemPair::Seen::part;
        pair.made = true;
        if (pair.seen == SameItemPair::Seen::part) return;
        for (const auto& operation : pair.local) {
            if (!possibleHere(operation)) break;
            applyForPair(pair, operation);
            ++pair.localMade;
        }
        if (pair.seen == SameItemPair::Seen::none && pair.localMade < pair.local.size())
            throw TrialFailure(
                "the folder showed none of the service's change of a same-item pair, yet its item was not "
                "where the folder's operation acts (the host moved it meanwhile)\n" +
                pair.describe() + "  the folder there: " + treeDifferences(pair.remoteBefore(), shown));
    }

    // What the folder holds at these paths and below them.
    Tree diskAt(const std::vector<std::string>& paths) const {
        Tree tree;
        for (const auto& path : paths) {
            const auto status = fs::symlink_status(replica_ / path);
            if (fs::is_directory(status)) {
                tree[path] = "/";
                for (const auto& [below, digest] : folderTree(replica_ / path))
                    tree[join(path, below)] = digest;
            } else if (fs::is_regular_file(status)) {
                std::ifstream in(replica_ / path, std::ios::binary);
                tree[path] = serviceDigest({std::istreambuf_iterator<char>(in), {}});
            } else if (fs::exists(status)) {
                tree[path] = "special";
            }
        }
        return tree;
    }

    // Whether a folder operation finds what it acts on: its item, and a free place in an existing
    // folder for a rename or a move.
    bool possibleHere(const Operation& operation) const {
        using K = Operation::Kind;
        const auto status = fs::symlink_status(replica_ / operation.path);
        switch (operation.kind) {
            case K::overwrite:
            case K::append:
            case K::editorSave:
                return fs::is_regular_file(status);
            case K::rename:
            case K::move:
                return fs::exists(status) && fs::is_directory(replica_ / parentOf(operation.target)) &&
                       !fs::exists(fs::symlink_status(replica_ / operation.target));
            case K::remove:
                return fs::exists(status);
            default:
                return false;  // no pair makes anything new
        }
    }

    void killHost() {
        const auto pid = session_.busNameOwner(domain_);
        if (!pid) throw TrialFailure("no host to kill: it ended by itself");
        ::kill(*pid, SIGKILL);
        if (!waitForExit(*pid, 30s)) throw TrialFailure("the killed host did not end");
        if (!session_.waitForBusNameGone(domain_)) throw TrialFailure("the killed host's bus name stayed");
        ++statistics_.kills;
        hostUp_ = false;
    }

    void stopHost(bool byKill) {
        if (byKill) return killHost();
        const auto pid = session_.busNameOwner(domain_);
        if (!pid) throw TrialFailure("no host to stop: it ended by itself");
        ::kill(*pid, SIGTERM);
        if (!waitForExit(*pid, 60s)) throw TrialFailure("the host did not stop on SIGTERM");
        if (!session_.waitForBusNameGone(domain_)) throw TrialFailure("the stopped host's bus name stayed");
        hostUp_ = false;
    }

    // What the application's refresh does: D-Bus activation starts the host again.
    void startHost() {
        signalWorkingSet(session_, domain_);
        if (!session_.waitForBusName(domain_)) throw TrialFailure("the host did not start again");
        hostPid_ = session_.busNameOwner(domain_);
        hostUp_ = true;
    }

    // Asks the host to answer once it has nothing left to do; false at the timeout.
    bool waitUntilSettled(std::chrono::milliseconds timeout) {
        auto connection = sdbus::createSessionBusConnectionWithAddress(session_.busAddress());
        auto proxy = sdbus::createProxy(*connection, domain_, hostprotocol::kManagerObjectPath);
        bool settled = false;
        try {
            proxy->callMethod(hostprotocol::kWaitUntilSettled)
                .onInterface(hostprotocol::kManagerInterface)
                .withTimeout(timeout + 60s)
                .withArguments(static_cast<std::uint32_t>(timeout.count()))
                .storeResultsTo(settled);
        } catch (const sdbus::Error& e) {
            throw TrialFailure("the host did not answer whether it settled: " + e.getName() + ": " +
                               e.getMessage());
        }
        return settled;
    }

    // The service's tree, looked at while the host may be at work (the checks look while it
    // converges): a walk that meets a folder gone since its parent was listed is made again after
    // the host's or the service's next write.
    Tree serviceTree() {
        try {
            return service_.tree([&] { return changes_->waitForEvent(kStallLimit); });
        } catch (const ServiceClient::NotFound& e) {
            throw TrialFailure(
                std::string("a folder of the service went while it was walked, and nothing was "
                            "written after: ") +
                e.what());
        }
    }

    struct Views {
        Tree disk;
        Tree service;
        Expectation expected;
        bool agree() const {
            return expected.problems.empty() && disk == expected.disk && service == expected.service;
        }
    };

    // The folder and the service now, and what they must be: the round's tree, with the conflict
    // copies it must have made found in the folder (exactly one of each, with the local bytes),
    // and what each same-item pair left, as one of the ways it may end.
    Views read(const RoundPlan& plan) {
        Views views;
        views.disk = folderTree(replica_);
        views.service = serviceTree();
        std::vector<Outcome> outcomes;
        for (const auto& pair : plan.pairs) outcomes.push_back(pair.outcome());
        views.expected = expect(plan.expected, plan.conflictCopies, outcomes, views.disk);
        return views;
    }

    // Waits until the host settled with the folder and the service as the round must leave them,
    // and they stay so; then checks what else must hold. Empty when all is well.
    std::string settle(RoundPlan& plan) {
        if (session_.busNameOwner(domain_) != hostPid_)
            return "the host ended by itself (or another started)";
        signalWorkingSet(session_, domain_);
        const auto deadline =
            std::min(Clock::now() + kSettleLimit, runDeadline_.value_or(Clock::time_point::max()));
        auto left = [&] {
            return std::max(0ms,
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        };
        Views views;
        for (;;) {
            if (left() == 0ms) return "the round did not converge in time" + differences(read(plan));
            if (!waitUntilSettled(std::min<std::chrono::milliseconds>(left(), 60s))) {
                if (left() == 0ms)
                    return "the host never settled (it kept working or waiting for a retry)" +
                           differences(read(plan));
                continue;
            }
            views = read(plan);
            if (views.agree()) {
                // Settled and agreeing; still so once the host settled again after our look (the
                // look opened every folder, which the host may answer).
                if (!waitUntilSettled(std::min<std::chrono::milliseconds>(left(), 60s))) continue;
                auto again = read(plan);
                if (again.agree() && again.disk == views.disk && again.service == views.service) break;
                views = std::move(again);
                continue;
            }
            // Settled but not there: a write of the host or the service must follow (the host
            // may not have seen the round's last changes yet), or it never converges.
            if (!changes_->waitForEvent(std::min<std::chrono::milliseconds>(left(), kStallLimit)))
                return "the host settled with the folder and the service not as expected" +
                       differences(views);
        }
        if (auto failure = checkAfterSettling(plan, views); !failure.empty()) return failure;
        // The conflict copies found and what the pairs left are part of the tree from now on.
        for (const auto& [path, entry] : views.expected.found) plan.expected.put(path, entry);
        model_ = plan.expected;
        return {};
    }

    std::string differences(const Views& views) const {
        return "\n  the folder against the expected tree:\n" +
               treeDifferences(views.expected.disk, views.disk) +
               "  the service against the expected tree:\n" +
               treeDifferences(views.expected.service, views.service) +
               "  the folder against the service (local-only files included):\n" +
               treeDifferences(views.service, views.disk) + views.expected.problems;
    }

    std::string checkAfterSettling(const RoundPlan& plan, const Views& views) {
        std::string problems;
        const auto pid = session_.busNameOwner(domain_);
        if (!pid || pid != hostPid_ || ::kill(*pid, 0) != 0) problems += "  the host is not running\n";
        const auto outside = listingOutside(session_.home(), replica_);
        if (outside != homeListing_) {
            Tree before(homeListing_.begin(), homeListing_.end());
            Tree now(outside.begin(), outside.end());
            problems += "  written outside the folder:\n" + treeDifferences(before, now);
        }
        std::error_code error;
        const auto temporary = stateFolder_ / "tmp";
        if (fs::exists(temporary, error) && !fs::is_empty(temporary, error))
            problems += "  the host's temporary folder still holds files\n";
        problems += checkHostState(plan, views.expected.service);
        const auto log = session_.busErrors();
        const auto fresh = log.substr(std::min(logChecked_, log.size()));
        logChecked_ = log.size();
        for (const char* mark : {"lumora-extension: state: ", "ERROR: AddressSanitizer", "runtime error:"}) {
            for (auto at = fresh.find(mark); at != std::string::npos; at = fresh.find(mark, at + 1)) {
                const auto end = fresh.find('\n', at);
                problems +=
                    "  the host's log: " + fresh.substr(at, end == std::string::npos ? end : end - at) + "\n";
            }
        }
        return problems.empty() ? std::string() : "after settling:\n" + problems;
    }

    // The host's state (the merge base) read from a copy of its database: sound, and naming every
    // item of the service at its path, and every local-only file as kept back.
    std::string checkHostState(const RoundPlan& plan, const Tree& onService) {
        using platform::fileprovider::HostStateDatabase;
        const fs::path copy = copies_.path() / ("state-" + std::to_string(plan.number));
        fs::create_directories(copy);
        for (const char* suffix : {"", "-wal"}) {
            std::error_code error;
            const auto from = stateFolder_ / (std::string("state.sqlite") + suffix);
            if (fs::exists(from)) fs::copy_file(from, copy / (std::string("state.sqlite") + suffix), error);
        }
        std::string problems;
        {
            HostStateDatabase state(copy / "state.sqlite");
            for (const auto& problem : state.checkInvariants())
                problems += "  the host's state: " + problem + "\n";
            const auto records = state.allItems();
            std::map<std::string, std::string> recorded;
            std::map<std::string, std::string> pathOf{
                {platform::fileprovider::kRootContainerItemIdentifier, ""}};
            for (const auto& record : records) {
                if (record.path) pathOf[record.identifier] = *record.path;
                if (record.path && !record.excluded) recorded[*record.path] = record.identifier;
            }
            // Every item the folder shows (a link in place of one included): what only the service
            // holds, and what is below a link, the host may not know.
            auto shownHere = [&](const std::string& path) {
                return !plan.expected.contains(path) ||
                       plan.expected.shown(path) != ExpectedTree::Shown::nothing;
            };
            for (const auto& [path, digest] : onService)
                if (!recorded.count(path) && shownHere(path))
                    problems += "  the host's state has no item at \"" + path + "\"\n";
            for (const auto& [path, identifier] : recorded)
                if (!onService.count(path))
                    problems += "  the host's state has " + identifier + " at \"" + path +
                                "\", which is not on the service\n";
            for (const auto& kept : plan.expected.localOnlyFiles()) {
                const bool listed = std::any_of(records.begin(), records.end(), [&](const auto& record) {
                    auto folder = pathOf.find(record.parent);
                    return record.excluded && record.name == nameOf(kept) && folder != pathOf.end() &&
                           folder->second == parentOf(kept);
                });
                if (!listed) problems += "  the host's state does not list \"" + kept + "\" as kept back\n";
            }
        }
        fs::remove_all(copy);
        return problems;
    }

    std::string report(const RoundPlan& plan, const std::string& failure) {
        const auto log = session_.busErrors();
        const fs::path folder = std::getenv("TESSEL_SYNC_LOG_DIR")
                                    ? fs::path(std::getenv("TESSEL_SYNC_LOG_DIR"))
                                    : fs::current_path();
        const auto logFile = folder / ("sync-trial-" + std::to_string(seed_) + "-host.log");
        std::error_code error;
        fs::create_directories(folder, error);
        std::ofstream(logFile, std::ios::binary) << log;
        // The programs' own logs (the extension's daily files) beside it: the session's folders
        // go with the test.
        const auto programLogs = folder / ("sync-trial-" + std::to_string(seed_) + "-logs");
        fs::remove_all(programLogs, error);
        fs::copy(session_.home().parent_path() / "state", programLogs, fs::copy_options::recursive, error);
        std::ostringstream text;
        text << "sync trial FAILED: seed " << seed_ << " (TESSEL_SYNC_SEED=" << seed_
             << " TESSEL_SYNC_ROUNDS=" << plan.number << setting_ << " repeats it), round " << plan.number
             << " of " << rounds_ << ", after " << statistics_.text() << "\n"
             << failure << "\n"
             << plan.describe() << "the host's log: " << logFile.string() << " (the programs' logs in "
             << programLogs.string() << "); its end:\n"
             << tail(log, 60);
        return text.str();
    }

    const std::uint64_t seed_;
    const int rounds_;
    RoundSource next_;
    const std::string setting_;
    std::mt19937_64 timing_;
    HostEndToEnd session_{[] {
        HostEndToEnd::Options options;
        options.hostsHonourFileModes = true;
        return options;
    }()};
    ServiceClient service_{session_.fake()};
    testing::TemporaryFolder copies_;
    HostEndToEnd::SignIn signIn_;
    std::string domain_;
    fs::path replica_;
    fs::path stateFolder_;
    std::unique_ptr<FolderChanges> changes_;
    std::optional<pid_t> hostPid_;
    bool hostUp_ = false;
    std::map<std::string, std::string> homeListing_;
    // Where the folder's trees are made before they are copied or unpacked in, and where items
    // replaced by a link are held, with what each held when it was taken away.
    fs::path outside_;
    int made_ = 0;
    std::map<std::string, Tree> heldTrees_;
    bool modesHonoured_ = true;
    // The quiet window after a settled round, and the share of rounds it follows.
    std::chrono::seconds calmWindow_{0};
    double calmShare_ = 0;
    std::mt19937_64 calmDraw_;
    std::int64_t requestsSeen_ = 0;
    std::map<std::string, std::int64_t> ids_;
    ExpectedTree model_;
    Statistics statistics_;
    std::size_t logChecked_ = 0;
    std::optional<std::chrono::seconds> timeLimit_;
    std::optional<Clock::time_point> runDeadline_;
};

SyncTrial::SyncTrial(std::uint64_t seed, int rounds, LeftOut leftOut)
    : SyncTrial(
          seed, rounds,
          [planner = std::make_shared<TrialPlanner>(seed, leftOut)](int number, const ExpectedTree& before) {
              return planner->next(number, before);
          },
          leftOut.describe().empty() ? "" : " TESSEL_SYNC_WITHOUT=" + leftOut.describe()) {
    calmLeftOut_ = leftOut.calm;
}

SyncTrial::SyncTrial(std::uint64_t seed, int rounds, RoundSource next, std::string setting)
    : runner_(std::make_unique<Runner>(seed, rounds, std::move(next), std::move(setting))) {}

SyncTrial::~SyncTrial() = default;

void SyncTrial::setTimeLimit(std::chrono::seconds limit) {
    runner_->setTimeLimit(limit);
}

void SyncTrial::setCalm(std::chrono::seconds window, double share) {
    if (!calmLeftOut_) runner_->setCalm(window, share);
}

std::string SyncTrial::run() {
    return runner_->run();
}

}  // namespace tessel::endtoend::trials
