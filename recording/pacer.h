// When a recording's cycles start: after a pause of the period, or on the clock's grid (the whole
// multiples of the period: period 10 starts at :00, :10, :20…). A cycle that runs long skips starts
// rather than catching up in a burst; a clock that is set forward or back is told once and the grid
// goes on from the new time. Time and waiting come through a small seam, so that tests drive the
// pacer with a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "results/writer.h"

// Time and waiting as the pacer sees them.
struct pacing_clock {
  std::function<std::chrono::system_clock::time_point()> wall;    // the wall clock, which a person may set
  std::function<std::chrono::steady_clock::time_point()> steady;  // a clock that nobody sets
  std::function<void(std::chrono::milliseconds)> wait;            // ends at once on Ctrl+C (operator_interrupt)
};
// The system's clocks and wait; a wait that fails throws std::runtime_error.
const pacing_clock& system_pacing_clock();

// The module of a bus whose turn took longest in a cycle.
struct slowest_module {
  int unit = 0;  // 0: none named (one module)
  std::chrono::steady_clock::duration took{};
};

struct pacer {
  int period = 0;
  bool fixed_rate = false;
  const pacing_clock* clock = &system_pacing_clock();
  std::int64_t slot = 0;  // the grid slot of the cycle under way, in seconds since the epoch; 0 before the first
  std::chrono::milliseconds offset{};  // wall − steady when last looked at: a change beyond drift is a step
  std::chrono::steady_clock::time_point looked{};  // when that was, by the steady clock
  std::chrono::steady_clock::time_point cycle_started{};
  std::int64_t unsaid_skips = 0;  // starts skipped since the last line about them
  std::optional<std::chrono::steady_clock::time_point> last_skip_line{};
};

// Waits for the first cycle's start: on the grid, its next slot; otherwise it starts at once.
void wait_for_first_start(pacer& pace, const say_function& say);

// Waits after a cycle for the next one's start: the period, or on the grid the next slot that the
// cycle has not run past. Starts skipped are said at most once a minute, with how long the cycle
// ran and the `slowest` module; a step of the clock (back by more than a second, or forward by
// more than a period) is said once and the grid planned from the new time. Throws
// std::runtime_error for a negative period; Ctrl+C throws operator_interrupt.
void wait_for_next_start(pacer& pace, const say_function& say, slowest_module slowest = {});
