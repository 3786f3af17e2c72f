#include "recording/pacer.h"

#include <fmt/core.h>

#include <stdexcept>

#include "platform/platform.h"
#include "text/text.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// While skips go on, a line about them at most this often.
constexpr auto skip_line_interval = std::chrono::minutes(1);
// What a clock may drift against the steady one without being set: a second, and 0.1% of the
// time since it was last looked at (NTP slews at most 0.05%).
constexpr auto drift_allowance = seconds(1);
constexpr long drift_divisor = 1000;

std::int64_t wall_seconds(const pacing_clock& clock) {
  return std::chrono::floor<seconds>(clock.wall().time_since_epoch()).count();
}

milliseconds clock_offset(const pacing_clock& clock) {
  return std::chrono::floor<milliseconds>(clock.wall().time_since_epoch()) -
         std::chrono::floor<milliseconds>(clock.steady().time_since_epoch());
}

// Takes the wall clock's present offset as the one to compare against.
void look_at_clock(pacer& pace) {
  pace.offset = clock_offset(*pace.clock);
  pace.looked = pace.clock->steady();
}

// Plans the next slot after the wall clock's present time.
void plan_from_now(pacer& pace) {
  pace.slot = (wall_seconds(*pace.clock) / pace.period + 1) * pace.period;
  look_at_clock(pace);
}

// Whether the wall clock was set since it was last looked at: then said once, and the grid
// planned anew from the new time.
bool replan_after_step(pacer& pace, const say_function& say) {
  const milliseconds step = clock_offset(*pace.clock) - pace.offset;
  const auto elapsed = std::chrono::duration_cast<milliseconds>(pace.clock->steady() - pace.looked);
  const milliseconds back_allowance = drift_allowance + elapsed / drift_divisor;
  if (step >= -back_allowance && step <= std::max<milliseconds>(seconds(pace.period), back_allowance)) return false;
  const bool forward = step.count() > 0;
  say(fmt::format("{} {}: циклы по сетке идут дальше от нового времени.",
                  forward ? "Часы компьютера переведены вперёд на" : "Часы компьютера переведены назад на",
                  format_duration(std::chrono::round<seconds>(forward ? step : -step).count())));
  plan_from_now(pace);
  return true;
}

// Waits until the wall clock reaches the slot, a second at most at a time so that a clock that
// is set shows at once; never a moment early, so the cycle's time stamp falls in its slot.
void wait_for_slot(pacer& pace, const say_function& say) {
  const auto until = [&] { return std::chrono::system_clock::time_point(seconds(pace.slot)); };
  for (auto now = pace.clock->wall(); now < until(); now = pace.clock->wall()) {
    pace.clock->wait(std::min<milliseconds>(std::chrono::ceil<milliseconds>(until() - now), seconds(1)));
    replan_after_step(pace, say);
  }
  look_at_clock(pace);
  pace.cycle_started = pace.clock->steady();
}

// The line about the starts skipped since the last one.
std::string skips_line(const pacer& pace, milliseconds ran, slowest_module slowest) {
  const std::string named = slowest.unit == 0 ? std::string()
                                              : fmt::format("; дольше всех отвечал модуль {}: {:.1f} с", slowest.unit,
                                                            std::chrono::duration<double>(slowest.took).count());
  return fmt::format("Пропущено стартов по сетке: {} (цикл шёл {:.1f} с при периоде {} с{})", pace.unsaid_skips,
                     std::chrono::duration<double>(ran).count(), pace.period, named);
}

// Counts `missed` starts and says them, at most once a minute while cycles keep running long.
void note_skips(pacer& pace, const say_function& say, std::int64_t missed, slowest_module slowest) {
  pace.unsaid_skips += missed;
  const auto now = pace.clock->steady();
  if (pace.last_skip_line && now - *pace.last_skip_line < skip_line_interval) return;
  say(skips_line(pace, std::chrono::duration_cast<milliseconds>(now - pace.cycle_started), slowest));
  pace.unsaid_skips = 0;
  pace.last_skip_line = now;
}

// Says the starts skipped but not yet said, once cycles keep their period again (and a minute has
// passed since the last line).
void note_cycle_in_time(pacer& pace, const say_function& say) {
  if (pace.unsaid_skips == 0 ||
      (pace.last_skip_line && pace.clock->steady() - *pace.last_skip_line < skip_line_interval)) {
    return;
  }
  say(fmt::format("Пропущено стартов по сетке: {} с прошлого сообщения; циклы снова укладываются в период {} с",
                  pace.unsaid_skips, pace.period));
  pace.unsaid_skips = 0;
  pace.last_skip_line = pace.clock->steady();
}

}  // namespace

const pacing_clock& system_pacing_clock() {
  static const pacing_clock clock{
      [] { return std::chrono::system_clock::now(); }, [] { return std::chrono::steady_clock::now(); },
      [](milliseconds duration) {
        throw_if_interrupted();
        if (const std::error_code failed = wait_or_interrupt(duration)) {
          throw std::runtime_error("ожидание между циклами не удалось: " + describe(failed));
        }
        throw_if_interrupted();
      }};
  return clock;
}

void wait_for_first_start(pacer& pace, const say_function& say) {
  if (!pace.fixed_rate) return;
  plan_from_now(pace);
  wait_for_slot(pace, say);
}

void wait_for_next_start(pacer& pace, const say_function& say, slowest_module slowest) {
  if (pace.period < 0) {
    throw std::runtime_error(fmt::format("период опроса {} с меньше нуля, ожидание невозможно", pace.period));
  }
  if (!pace.fixed_rate) return pace.clock->wait(seconds(pace.period));
  if (pace.slot == 0) {
    // The first cycle was taken at once (its registers read already): its slot is the one it fell in.
    pace.slot = wall_seconds(*pace.clock) / pace.period * pace.period;
    look_at_clock(pace);
    pace.cycle_started = pace.clock->steady();
  }
  if (!replan_after_step(pace, say)) {
    pace.slot += pace.period;
    const std::int64_t now = wall_seconds(*pace.clock);
    if (now >= pace.slot) {
      const std::int64_t missed = (now - pace.slot) / pace.period + 1;
      pace.slot += missed * pace.period;
      note_skips(pace, say, missed, slowest);
    } else {
      note_cycle_in_time(pace, say);
    }
  }
  wait_for_slot(pace, say);
}
