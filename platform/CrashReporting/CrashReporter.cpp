/*
 * Writes crash and error reports as protobuf files in one folder. configure() opens that folder
 * and installs the handlers; from then on a fatal signal enters onFatalSignal, an uncaught
 * exception enters onTerminate, and record() takes errors the program survives. The paths meet in
 * writeReport, which needs the folder descriptor in gState. The signal path works in memory
 * reserved beforehand, while the other two allocate and scrub their texts through newMessage. The
 * first crash path to set crashClaimed writes the report, and crashWritten ends the wait of the
 * others.
 */
#include "CrashReporting/CrashReporter.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pb_encode.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "CrashReport.pb.h"
#include "CrashReporting/SecretScrubber.h"

namespace platform::crashreporting {
namespace {

using Message = tessel_crashreporting_CrashReport;

// configure() and resetForTesting() both walk this list, so the handlers installed and restored
// match. A signal added here also needs a case in signalName, or its report is named just
// "signal".
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

// Everything the signal handler touches is here, allocated before any crash: a handler may only
// call async-signal-safe functions, so it encodes into this message and buffer and writes with
// plain system calls.
struct State {
    // -1 means not configured: record() then returns early and writeReport fails.
    std::atomic<int> folderFd{-1};
    // Set by whoever reports a crash first (signal or uncaught exception): one report per crash.
    std::atomic<bool> crashClaimed{false};
    std::atomic<bool> crashWritten{false};
    std::atomic<unsigned> sequence{0};
    struct sigaction previous[NSIG];
    std::terminate_handler previousTerminate = nullptr;
    char process[sizeof(Message::process)];
    Message signalMessage;
    std::uint8_t signalBuffer[tessel_crashreporting_CrashReport_size];
};
State gState;

// A stack for the handler, so a crash by stack overflow can still be reported.
alignas(16) char gAlternateStack[64 * 1024];

// --- async-signal-safe text helpers ---

void appendText(char* out, size_t capacity, size_t& length, const char* text) {
    while (*text && length + 1 < capacity) out[length++] = *text++;
    out[length] = '\0';
}

// Works from the last digit: 300 in base 10 is stored as 0, 0, 3 and copied out backwards. Zeros
// stored after the digits come out in front, so 5000 with minDigits 13 gives 0000000005000. The
// base must lie between 2 and 16.
void appendNumber(char* out, size_t capacity, size_t& length, std::uint64_t value, unsigned base = 10,
                  size_t minDigits = 1) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 && count < sizeof(digits));
    while (count < minDigits && count < sizeof(digits)) digits[count++] = '0';
    while (count > 0 && length + 1 < capacity) out[length++] = digits[--count];
    out[length] = '\0';
}

std::int64_t nowMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGSYS:
            return "SIGSYS";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "signal";
    }
}

// Writes one report as "<milliseconds>-<pid>-<sequence>-<kind>.report", through a hidden
// temporary name and a rename, so a reader never sees a partial report. Async-signal-safe.
bool writeReport(const char* kind, const std::uint8_t* data, size_t size) {
    int folder = gState.folderFd.load();
    if (folder < 0) return false;
    unsigned sequence = gState.sequence.fetch_add(1);
    auto pid = static_cast<std::uint64_t>(::getpid());

    char temporary[96];
    size_t length = 0;
    temporary[0] = '\0';
    appendText(temporary, sizeof(temporary), length, ".");
    appendNumber(temporary, sizeof(temporary), length, pid);
    appendText(temporary, sizeof(temporary), length, "-");
    appendNumber(temporary, sizeof(temporary), length, sequence);
    appendText(temporary, sizeof(temporary), length, ".tmp");

    // With time 5000, pid 4321, sequence 0 and kind "crash", the report goes from .4321-0.tmp to
    // 0000000005000-4321-0-crash.report. The leading dot hides the first name from
    // CrashReportFile::list, and the padding lets that list sort by time.
    char final[96];
    length = 0;
    final[0] = '\0';
    appendNumber(final, sizeof(final), length, static_cast<std::uint64_t>(nowMilliseconds()), 10, 13);
    appendText(final, sizeof(final), length, "-");
    appendNumber(final, sizeof(final), length, pid);
    appendText(final, sizeof(final), length, "-");
    appendNumber(final, sizeof(final), length, sequence);
    appendText(final, sizeof(final), length, "-");
    appendText(final, sizeof(final), length, kind);
    appendText(final, sizeof(final), length, ".report");

    int fd = ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    bool ok = true;
    // write() may take fewer bytes than asked, so the loop goes on from what was written; a result
    // of 0 counts as failure and cannot spin.
    while (ok && written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename, or a power cut could leave the final name on an
    // empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::renameat(folder, temporary, folder, final) == 0;
    if (!ok) ::unlinkat(folder, temporary, 0);
    return ok;
}

// Copies at most capacity-1 bytes without splitting a UTF-8 sequence.
void copyBounded(char* out, size_t capacity, const std::string& text) {
    // One byte is kept for the terminator, so capacity must be at least 1. With capacity 4, the 4
    // bytes of "abé" are cut at 3, which would split the é; its second byte is a continuation
    // byte, so the cut moves back to 2 and leaves "ab".
    size_t length = std::min(text.size(), capacity - 1);
    if (length < text.size()) {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// Allocates its buffer, so it is for onTerminate and record(), not for the signal handler. The
// buffer has the largest size an encoded message can take.
bool encodeAndWrite(Message& message, const char* kind) {
    std::vector<std::uint8_t> buffer(tessel_crashreporting_CrashReport_size);
    pb_ostream_t stream = pb_ostream_from_buffer(buffer.data(), buffer.size());
    if (!pb_encode(&stream, tessel_crashreporting_CrashReport_fields, &message)) return false;
    return writeReport(kind, buffer.data(), stream.bytes_written);
}

std::unique_ptr<Message> newMessage(_tessel_crashreporting_CrashReport_Kind kind, const std::string& name,
                                    const std::string& reason) {
    auto message = std::make_unique<Message>();
    *message = tessel_crashreporting_CrashReport_init_zero;
    message->kind = kind;
    // Scrubbing comes before the cut: the rule for JSON members needs the closing quote, and a
    // text cut first could keep part of a token.
    copyBounded(message->name, sizeof(message->name), scrubSecrets(name));
    copyBounded(message->reason, sizeof(message->reason), scrubSecrets(reason));
    message->time = nowMilliseconds();
    message->pid = static_cast<std::int32_t>(::getpid());
    std::memcpy(message->process, gState.process, sizeof(message->process));
    return message;
}

// Takes the claim or waits for whoever has it, then passes the signal on, so the earlier
// disposition still decides what happens to the process. Nothing here may allocate or lock, since
// the crash may have interrupted malloc itself.
void onFatalSignal(int sig, siginfo_t* info, void*) {
    int savedErrno = errno;
    if (!gState.crashClaimed.exchange(true)) {
        Message& message = gState.signalMessage;
        message.kind = tessel_crashreporting_CrashReport_Kind_FATAL_SIGNAL;
        message.signal = sig;
        message.pid = static_cast<std::int32_t>(::getpid());
        message.time = nowMilliseconds();
        std::memcpy(message.process, gState.process, sizeof(message.process));
        size_t length = 0;
        message.name[0] = '\0';
        appendText(message.name, sizeof(message.name), length, signalName(sig));
        length = 0;
        message.reason[0] = '\0';
        appendText(message.reason, sizeof(message.reason), length, "Fatal signal ");
        appendNumber(message.reason, sizeof(message.reason), length, static_cast<unsigned>(sig));
        // A positive si_code means the kernel raised the signal, and for a fault si_addr holds the
        // address; for a signal sent by kill() or raise() it holds none. A null read, SIGSEGV
        // being 11, gives "Fatal signal 11 at address 0x0".
        if (info && info->si_code > 0 && sig != SIGABRT) {
            appendText(message.reason, sizeof(message.reason), length, " at address 0x");
            appendNumber(message.reason, sizeof(message.reason), length,
                         reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
        }
        void* frames[sizeof(message.frames) / sizeof(message.frames[0])];
        int count = ::backtrace(frames, static_cast<int>(std::size(frames)));  // loaded at set-up
        message.frames_count = static_cast<pb_size_t>(count > 0 ? count : 0);
        for (int i = 0; i < count; ++i) message.frames[i] = reinterpret_cast<std::uintptr_t>(frames[i]);

        pb_ostream_t stream = pb_ostream_from_buffer(gState.signalBuffer, sizeof(gState.signalBuffer));
        if (pb_encode(&stream, tessel_crashreporting_CrashReport_fields, &message))
            writeReport("crash", gState.signalBuffer, stream.bytes_written);
        // Set even when encoding or writing failed: it ends the wait of other threads, which
        // otherwise lasts 200 pauses of 5 ms, about one second.
        gState.crashWritten.store(true);
    } else {
        // Another thread is writing this crash's report (or the uncaught exception that led here
        // was reported): give it a moment before the process ends.
        for (int i = 0; i < 200 && !gState.crashWritten.load(); ++i) {
            timespec pause{0, 5'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // Hand the signal to whoever had it before (the default action ends the process): a fault
    // happens again when the instruction re-runs, a sent signal is raised again and delivered
    // when this handler returns.
    ::sigaction(sig, &gState.previous[sig], nullptr);
    if (!info || info->si_code <= 0) ::raise(sig);
    errno = savedErrno;
}

std::string currentExceptionType() {
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "std::terminate";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? name.get() : type->name();
}

// When a signal on another thread already holds the claim, this skips straight to the earlier
// handler; the usual abort then raises SIGABRT, and onFatalSignal waits there for that report.
[[noreturn]] void onTerminate() {
    if (!gState.crashClaimed.exchange(true)) {
        std::string reason = "terminate called without an active exception";
        std::string type = currentExceptionType();
        // Rethrowing is how the text is reached: an exception_ptr gives no direct access to
        // what().
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& error) {
                reason = error.what();
            } catch (...) {
                reason = "an exception of type " + type;
            }
        }
        try {
            auto message =
                newMessage(tessel_crashreporting_CrashReport_Kind_UNCAUGHT_EXCEPTION, type, reason);
            encodeAndWrite(*message, "crash");
        } catch (...) {
            // Out of memory while crashing: the process ends without a report.
        }
        // Must come before the abort below, whose SIGABRT enters onFatalSignal: with the claim
        // taken and this set, it neither writes a second report nor waits.
        gState.crashWritten.store(true);
    }
    if (gState.previousTerminate) gState.previousTerminate();
    std::abort();
}

}  // namespace

std::optional<std::filesystem::path> defaultReportsFolder(const std::string& appName) {
    if (appName.empty() || appName == "." || appName == ".." || appName.size() > 255) return std::nullopt;
    // Unsigned, so the bytes of UTF-8 letters lie above 0x7f and pass; as signed chars they would
    // be negative and count as below 0x20.
    for (unsigned char c : appName) {
        if (c == '/' || c < 0x20 || c == 0x7f) return std::nullopt;
    }
    std::filesystem::path state;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as the XDG specification asks. With HOME missing too,
    // the app "demo" gets /.local/state/demo/CrashReports.
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        state = xdg;
    } else {
        const char* home = std::getenv("HOME");
        state = std::filesystem::path(home && *home ? home : "/") / ".local" / "state";
    }
    return state / appName / "CrashReports";
}

CrashReporter& CrashReporter::shared() {
    static auto* reporter = new CrashReporter();  // used from handlers until the very end
    return *reporter;
}

// A failed folder step returns before a handler is installed, with configured_ still false, so a
// later call can try again.
void CrashReporter::configure(const Options& options) {
    std::lock_guard lock(mutex_);
    if (configured_) return;
    std::error_code error;
    std::filesystem::create_directories(options.reportsFolder, error);
    if (error) return;
    // Reports name the user's account and describe failures: for the user alone.
    if (::chmod(options.reportsFolder.c_str(), 0700) != 0) return;
    int folder = ::open(options.reportsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;

    copyBounded(gState.process, sizeof(gState.process), program_invocation_short_name);
    gState.signalMessage = tessel_crashreporting_CrashReport_init_zero;
    gState.crashClaimed = false;
    gState.crashWritten = false;
    // Published after the process name and the blank message: record() looks at this descriptor
    // without the mutex, and from here on it may write.
    gState.folderFd = folder;
    void* warmUp[2];
    ::backtrace(warmUp, 2);  // its first call loads the unwinder, which a signal handler must not do

    stack_t current{};
    // A stack the thread already has is left in place; without one, an overflow leaves no room for
    // the handler to run.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t stack{};
        stack.ss_sp = gAlternateStack;
        stack.ss_size = sizeof(gAlternateStack);
        ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &action, &gState.previous[sig]);
    gState.previousTerminate = std::set_terminate(onTerminate);

    folder_ = options.reportsFolder;
    configured_ = true;
}

bool CrashReporter::isConfigured() const {
    std::lock_guard lock(mutex_);
    return configured_;
}

std::filesystem::path CrashReporter::reportsFolder() const {
    std::lock_guard lock(mutex_);
    return folder_;
}

void CrashReporter::record(const ExceptionModel& model) {
    // Leaves crashClaimed alone, so errors recorded earlier do not use up the one crash report.
    if (gState.folderFd.load() < 0) return;
    try {
        auto message =
            newMessage(tessel_crashreporting_CrashReport_Kind_NON_FATAL_ERROR, model.name, model.reason);
        encodeAndWrite(*message, "error");
    } catch (...) {
        // Reporting never fails its caller.
    }
}

void CrashReporter::resetForTesting() {
    std::lock_guard lock(mutex_);
    if (!configured_) return;
    // The handlers go before the descriptor is closed, so a crash in between does not meet a
    // handler that can no longer write.
    for (int sig : kFatalSignals) ::sigaction(sig, &gState.previous[sig], nullptr);
    std::set_terminate(gState.previousTerminate);
    ::close(gState.folderFd.exchange(-1));
    folder_.clear();
    configured_ = false;
}

}  // namespace platform::crashreporting
