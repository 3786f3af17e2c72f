// When cycles start, driven by a clock of the test's own: the grid, cycles that run long, and a
// wall clock that somebody sets back or forward, in microseconds instead of hours.
#include "recording/pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A pacer on the grid of `period`, driven by a fake clock of its own, at its first slot.
struct fake_grid {
  fake_time time;
  pacing_clock clock = time.clock();
  pacer pace;
  explicit fake_grid(int period) : pace{period, true, &clock} {
    wait_for_first_start(pace, time.say());
  }
  fake_grid(const fake_grid&) = delete;
};

// The wall second at which each of `cycles` cycles starts (the first at once), each cycle's work
// taking `work`.
std::vector<std::int64_t> cycle_starts(fake_time& time, pacer& pace, int cycles, milliseconds work) {
  std::vector<std::int64_t> starts;
  for (int i = 0; i < cycles; ++i) {
    starts.push_back(time.wall_seconds());
    time.pass(work);
    wait_for_next_start(pace, time.say(), {3, milliseconds(2400)});
  }
  return starts;
}

std::size_t lines_with(const std::vector<std::string>& said, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(
      said.begin(), said.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

TEST(Pacer, CyclesStartOnTheGridsSlots) {
  fake_grid grid(10);
  const std::vector<std::int64_t> starts = cycle_starts(grid.time, grid.pace, 4, milliseconds(300));
  const std::int64_t first = 1'800'000'010;
  EXPECT_EQ(starts, (std::vector<std::int64_t>{first, first + 10, first + 20, first + 30}));
  EXPECT_TRUE(grid.time.said.empty());
}

// A clock set back an hour during a wait, or forward an hour during a cycle, is told once; the
// grid goes on from the new time at once, never after an hour of nothing and never as skipped starts.
TEST(Pacer, AClockThatIsSetIsToldOnceAndTheGridGoesOnFromTheNewTime) {
  const struct {
    const char* what;
    milliseconds after;  // from the first cycle's start
    milliseconds step;
    std::string line;
  } cases[] = {
      {"back during the wait", milliseconds(4000), -std::chrono::hours(1),
       "Часы компьютера переведены назад на 1 ч 0 мин 0 с: циклы по сетке идут дальше от нового времени."},
      {"forward during a cycle", milliseconds(100), std::chrono::hours(1),
       "Часы компьютера переведены вперёд на 1 ч 0 мин 0 с: циклы по сетке идут дальше от нового времени."},
      {"back by a day during a cycle", milliseconds(100), -std::chrono::hours(24),
       "Часы компьютера переведены назад на 24 ч 0 мин 0 с: циклы по сетке идут дальше от нового времени."},
  };
  for (const auto& c : cases) {
    fake_grid grid(10);
    fake_time& time = grid.time;
    pacer& pace = grid.pace;
    time.set_clock(c.after, c.step);
    const auto before = time.steady;
    time.pass(milliseconds(300));
    wait_for_next_start(pace, time.say());
    EXPECT_LE(time.steady - before, seconds(10)) << c.what << ": the next cycle waited past a period";
    EXPECT_EQ(time.wall_seconds() % 10, 0) << c.what << ": off the grid";
    EXPECT_EQ(time.said, std::vector<std::string>{c.line}) << c.what;
    time.said.clear();
    const std::vector<std::int64_t> after = cycle_starts(time, pace, 3, milliseconds(300));
    EXPECT_EQ(after[1] - after[0], 10) << c.what;
    EXPECT_TRUE(time.said.empty()) << c.what << ": " << time.said.front();
  }
}

// What NTP does, a step of half a second either way, is no change of the clock and no line.
TEST(Pacer, SmallCorrectionsOfTheClockAreNoChange) {
  for (const milliseconds step : {milliseconds(500), milliseconds(-500)}) {
    fake_grid grid(10);
    grid.time.set_clock(milliseconds(2000), step);
    const std::vector<std::int64_t> starts = cycle_starts(grid.time, grid.pace, 3, milliseconds(300));
    EXPECT_EQ(starts[2] - starts[0], 20) << step.count();
    EXPECT_TRUE(grid.time.said.empty()) << step.count() << ": " << grid.time.said.front();
  }
}

// Cycles that run 2.5 periods for three minutes skip starts rather than burst; the lines say how
// many since the last one, how long the cycle ran and the slowest module, at most once a minute,
// and the count left over when cycles fit again. Every start skipped is counted once.
TEST(Pacer, CyclesThatRunLongSkipStartsSaidAtMostOnceAMinute) {
  fake_grid grid(1);
  fake_time& time = grid.time;
  pacer& pace = grid.pace;
  const std::vector<std::int64_t> long_starts = cycle_starts(time, pace, 72, milliseconds(2500));
  for (std::size_t i = 1; i < long_starts.size(); ++i) EXPECT_EQ(long_starts[i] - long_starts[i - 1], 3);
  ASSERT_FALSE(time.said.empty());
  EXPECT_EQ(time.said.front(),
            "Пропущено стартов по сетке: 2 (цикл шёл 2.5 с при периоде 1 с; дольше всех отвечал модуль 3: 2.4 с)");
  EXPECT_LE(time.said.size(), 4u);
  const std::vector<std::int64_t> in_time = cycle_starts(time, pace, 70, milliseconds(100));
  EXPECT_EQ(in_time.back() - in_time.front(), 69);
  EXPECT_EQ(lines_with(time.said, "циклы снова укладываются в период 1 с"), 1u);
  std::int64_t counted = 0;
  for (const std::string& line : time.said) counted += std::stoll(line.substr(line.find(": ") + 2));
  // Each cycle of 2.5 s from its slot runs past two starts.
  EXPECT_EQ(counted, 72 * 2);
}

}  // namespace
