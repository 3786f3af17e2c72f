// The records handed to the MQTT library and not yet acknowledged, in the order handed, and the
// mark they move: the last record the broker took with every record before it. A record the
// broker acknowledges out of order, twice or never never moves the mark past one it has not
// taken. Plain data and functions: no library, no file, no clock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "mqtt/queue.h"

struct tracked_record {
  int id = 0;  // the library's message id; a record passed over without being sent has none
  queue_mark place;  // the place just after the record
  std::chrono::steady_clock::time_point handed{};
  bool taken = false;
};

struct ack_tracker {
  std::deque<tracked_record> in_flight;
  std::optional<queue_mark> mark;
  bool mark_moved = false;  // since the mark was last written
  std::size_t passed = 0;   // records the mark moved over, taken by the broker or passed over
};

// The record that ends at `place` was handed as message `id` at `now`.
void track_handed(ack_tracker& tracker, int id, const queue_mark& place, std::chrono::steady_clock::time_point now);
// The record that ends at `place` (a bad line) is passed over: the mark moves over it in its turn.
void track_passed_over(ack_tracker& tracker, const queue_mark& place);
// The broker acknowledged message `id`; whether it was a record's.
bool track_acknowledged(ack_tracker& tracker, int id);
// The oldest record the broker has not taken, when it was handed more than `patience` before `now`.
std::optional<tracked_record> overdue_record(const ack_tracker& tracker, std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration patience);
// The records in flight are sent again from `now` on (the library resends them on a new connection).
void track_sent_again(ack_tracker& tracker, std::chrono::steady_clock::time_point now);
