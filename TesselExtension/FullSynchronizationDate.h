#pragma once
// When the working set must be listed again from its first page instead of following the change
// feed: when a full synchronisation was asked for, when none has been recorded, or when the last
// one lies more than 7 whole calendar days back. The date of the last complete listing is kept in
// memory and in the shared defaults ("fullSyncDate"); a request is held in memory only.

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>

#include "Foundation/Date.h"
#include "Foundation/TaskRunner.h"

namespace tessel {

class FullSynchronizationDate {
public:
    using Now = std::function<platform::foundation::Date()>;
    // Breaks a time down into the calendar fields of the user's time zone (localtime_r by default).
    using Calendar = std::function<std::tm(std::time_t)>;

    // Reads the stored date of the last full synchronisation.
    explicit FullSynchronizationDate(
        platform::foundation::TaskRunner& runner = platform::foundation::TaskRunner::shared(),
        Now now = platform::foundation::now, Calendar calendar = localCalendar);

    // Whether the next change request must be refused so the working set is listed again. A
    // missing or old date is not acted on again while the back-off after the last refusal runs:
    // a listing that keeps failing must not turn every change request into another refusal.
    bool needsFullSynchronization() const;
    // A change request is being refused for a full synchronisation: clears the request and starts
    // the back-off (1 minute, doubling up to 1 hour until a listing completes).
    void refuseChanges();
    // A complete listing of the working set has just ended: the date becomes now, in memory at
    // once and in the shared defaults in a task of its own.
    void markFullSynchronization();

    // A full synchronisation asked for over the service connection, or the request cleared when a
    // change request has been refused for it.
    void setFullRequested(bool requested);
    bool fullRequested() const;
    std::optional<platform::foundation::Date> date() const;

    // The number of whole days from `from` to `to` as the calendar counts them: a day ends at the
    // same wall-clock time on a later date, so a day across a daylight-saving change is 23 or 25
    // hours. Negative when `to` lies before `from`.
    static long long wholeDays(platform::foundation::Date from, platform::foundation::Date to,
                               const Calendar& calendar);
    static std::tm localCalendar(std::time_t time);

    static constexpr long long kMaximumDays = 7;
    static constexpr platform::foundation::Seconds kFirstBackOff{60.0};
    static constexpr platform::foundation::Seconds kLongestBackOff{3600.0};

private:
    platform::foundation::TaskRunner& runner_;
    Now now_;
    Calendar calendar_;
    mutable std::mutex lock_;
    std::optional<platform::foundation::Date> date_;
    bool fullRequested_ = false;
    std::optional<platform::foundation::Date> refusedAt_;
    platform::foundation::Seconds backOff_{0.0};
};

}  // namespace tessel
