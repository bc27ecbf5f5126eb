/*
 * Turns the bytes of a report back into plain C++ values. read() loads a file and hands its bytes
 * to decode(), which lets nanopb parse them and then copies the fields over; list() finds the
 * files worth reading. Failures come back as an absent value or a shorter list, without an error
 * code.
 */
#include "CrashReporting/CrashReportFile.h"

#include <pb_decode.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "CrashReport.pb.h"

namespace platform::crashreporting {

std::optional<CrashReportFile> CrashReportFile::decode(const std::vector<std::uint8_t>& bytes) {
    auto message = std::make_unique<tessel_crashreporting_CrashReport>();
    *message = tessel_crashreporting_CrashReport_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
    if (!pb_decode(&stream, tessel_crashreporting_CrashReport_fields, message.get())) return std::nullopt;

    CrashReportFile report;
    // The field holds whatever number the file had; read it as a number, not as the enumeration.
    int kind = 0;
    static_assert(sizeof(kind) == sizeof(message->kind));
    std::memcpy(&kind, &message->kind, sizeof(kind));
    // A kind without a case here makes the whole report absent, so a new kind in the schema needs
    // one too.
    switch (kind) {
        case tessel_crashreporting_CrashReport_Kind_FATAL_SIGNAL:
            report.kind = Kind::fatalSignal;
            break;
        case tessel_crashreporting_CrashReport_Kind_UNCAUGHT_EXCEPTION:
            report.kind = Kind::uncaughtException;
            break;
        case tessel_crashreporting_CrashReport_Kind_NON_FATAL_ERROR:
            report.kind = Kind::nonFatalError;
            break;
        default:
            return std::nullopt;
    }
    report.name = message->name;
    report.reason = message->reason;
    report.timeMilliseconds = message->time;
    report.signal = message->signal;
    report.pid = message->pid;
    report.process = message->process;
    // nanopb refuses a message with more frames than the array holds, so frames_count stays within
    // it.
    report.frames.assign(message->frames, message->frames + message->frames_count);
    return report;
}

std::optional<CrashReportFile> CrashReportFile::read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode(bytes);
}

std::vector<std::filesystem::path> CrashReportFile::list(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // A missing or unreadable folder sets the error at once and gives an empty list.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // Reports being written are hidden files; only renamed, complete ones count.
        auto name = it->path().filename().string();
        if (!name.starts_with(".") && it->path().extension() == ".report") files.push_back(it->path());
    }
    // Names start with the time padded to 13 digits, so text order is time order: 0000000005000
    // sorts before 0000000012000.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace platform::crashreporting
