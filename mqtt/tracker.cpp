/*
 * Queues records in the order handed and flags them as taken in whatever order that happens.
 * Entries leave from the front alone, so the mark cannot skip an untaken record.
 */
#include "mqtt/tracker.h"

#include <algorithm>

namespace {

// Moves the mark over the records at the front that the broker took (or that were passed over).
void move_mark(ack_tracker& tracker) {
  // With messages 1, 2 and 3 waiting, acknowledging 2 moves nothing; acknowledging 1 then pops
  // both and leaves the mark at 2's place.
  while (!tracker.in_flight.empty() && tracker.in_flight.front().taken) {
    tracker.mark = tracker.in_flight.front().place;
    tracker.mark_moved = true;
    ++tracker.passed;
    tracker.in_flight.pop_front();
  }
}

}  // namespace

void track_handed(ack_tracker& tracker, int id, const queue_mark& place, std::chrono::steady_clock::time_point now) {
  tracker.in_flight.push_back({id, place, now, false});
}

void track_passed_over(ack_tracker& tracker, const queue_mark& place) {
  // Entered as taken, so the searches below pass it by.
  tracker.in_flight.push_back({0, place, {}, true});
  move_mark(tracker);
}

bool track_acknowledged(ack_tracker& tracker, int id) {
  // A taken entry can linger behind an older untaken one; skipping it makes a repeated
  // acknowledgement return false.
  const auto found = std::find_if(tracker.in_flight.begin(), tracker.in_flight.end(),
                                  [id](const tracked_record& each) { return each.id == id && !each.taken; });
  if (found == tracker.in_flight.end()) return false;
  found->taken = true;
  move_mark(tracker);
  return true;
}

std::optional<tracked_record> overdue_record(const ack_tracker& tracker, std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration patience) {
  const auto waiting = std::find_if(tracker.in_flight.begin(), tracker.in_flight.end(),
                                    [](const tracked_record& each) { return !each.taken; });
  // A record handed exactly `patience` ago is not yet overdue.
  if (waiting == tracker.in_flight.end() || now - waiting->handed <= patience) return std::nullopt;
  return *waiting;
}

void track_sent_again(ack_tracker& tracker, std::chrono::steady_clock::time_point now) {
  for (tracked_record& each : tracker.in_flight) {
    if (!each.taken) each.handed = now;
  }
}
