// The IDs of the received messages that clients took, kept in the class D message database so
// that a daemon started again still knows them: a copy its sender offers again after a restart
// (it never heard the acknowledgement the kill cut off) is a duplicate then, not a new message.
// Bounded per service to the last day and to kSVXReceivedMessageHistoryLimit IDs (the file lets
// go of the older ones every few notes; the reader never returns more).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace svx {

inline constexpr std::size_t kSVXReceivedMessageHistoryLimit = 2000;
inline constexpr double kSVXReceivedMessageHistoryAge = 24 * 60 * 60;

struct SVXReceivedMessageID {
    std::string guid;
    // Came over the local link (else through the push service).
    bool local = false;

    bool operator==(const SVXReceivedMessageID&) const = default;
};

// Queued: notes that clients took message `guid` of `service`, at `now` (seconds since the
// reference date), and lets go of what falls out of the bounds, in a transaction shared with the
// writes queued right behind it, so that a burst of messages pays for one sync. `whenWritten`, when
// given, runs on the database's worker (or its sync thread) once the note reached the disk or failed: a road
// that hands the message over only then leaves no kill between the two that brings it to a client twice.
void SVXReceivedMessageHistoryNoteTaken(const std::string& guid, const std::string& service, bool local,
                                        double now, std::function<void()> whenWritten = {});
// Queued behind the notes: drops the note of `guid`, for a message noted before its hand-over that
// no client took after all.
void SVXReceivedMessageHistoryForget(const std::string& guid);
// Holds `then` back until every note queued before this call has reached the disk (or failed):
// true, and `then` runs on the database's worker (or its sync thread) once they have; false when none is
// pending, and `then` is not called.
bool SVXReceivedMessageHistoryDeferUntilNotesWritten(std::function<void()> then);
// Runs `then` at once when no note is pending, else as above (on the database's worker or its sync thread).
void SVXReceivedMessageHistoryRunAfterNotesWritten(std::function<void()> then);
// What was noted in the last day before `now`, oldest first.
std::vector<SVXReceivedMessageID> SVXReceivedMessageHistoryCopyRecent(double now);

}  // namespace svx
