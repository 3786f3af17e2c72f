// The console as an output of the recording: the live table on a terminal, its log form elsewhere.
#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "measure/measure.h"
#include "platform/platform.h"
#include "recording/live_table.h"
#include "recording/output.h"
#include "results/results.h"

namespace {

// What the console's functions share for one recording.
struct console_state {
  std::FILE* out = nullptr;
  bool on_terminal = false;
  std::size_t rows_limit = default_console_rows;
  std::string above_table;
  std::string marker;
  std::optional<live_table> table;
  column_titles titles;
  channel_statuses said{};  // how each channel was judged when last said (all ok at the start)
};

void say_line(const console_state& console, std::string_view text) {
  fmt::print(console.out, "{}{}\n", console.marker, text);
  std::fflush(console.out);
}

// On a terminal the whole table is drawn again on a cleared screen; into a file, a pipe or a
// service's journal only the new row is added, so the log grows by one row a cycle.
void show_table(console_state& console) {
  if (!console.on_terminal) return print_newest_row(*console.table, console.out, console.marker);
  std::fflush(console.out);
  run_console_clear();
  print_live_table(*console.table, console.out);
}

// What a cycle's reading of channel `channel` (0..2) means when it is not a measurement, or that
// it is one again: its current, the band, and what the results file got.
std::string status_line(const console_state& console, std::size_t channel, const cycle& reading) {
  std::string_view name = console.titles[channel + 1];
  if (name.starts_with("Ch")) name.remove_prefix(std::min(name.size(), std::string_view("Ch1: ").size()));
  const std::string head = fmt::format("Канал {} ({})", channel + 1, name);
  const std::optional<double>& current = reading.measured[channel];
  const std::optional<double>& value = reading.values[channel];
  const std::string recorded =
      value ? "в файл записано " + format_number(*value) : std::string("в файл записано пустое значение");
  const auto with_current = [&](std::string_view meaning) {
    return fmt::format("{}: ток {} {}; {}", head, format_number(*current), meaning, recorded);
  };
  switch (reading.status[channel]) {
    case channel_status::ok:
      return fmt::format("{}: ток {} мА — снова в диапазоне измерения", head, format_number(*current));
    case channel_status::under:
      return with_current("мА — сигнал ниже диапазона измерения (насыщение, от 3,6 до 3,8 мА)");
    case channel_status::over:
      return with_current("мА — сигнал выше диапазона измерения (насыщение, от 20,5 до 21,0 мА)");
    case channel_status::fault_low:
      return with_current("мА — обрыв линии или сигнал отказа датчика (3,6 мА и ниже)");
    case channel_status::fault_high:
      return with_current("мА — короткое замыкание или сигнал отказа датчика (21,0 мА и выше)");
    case channel_status::none:
      break;
  }
  return fmt::format("{}: ток не получен; {}", head, recorded);
}

// The channels' state after `reading`: in the log form a line for each channel whose state
// changed (never a line per cycle); on a terminal, where the screen is cleared every cycle, the
// channels that are not measuring, above the table for as long as they are not.
void show_channel_states(console_state& console, const cycle& reading) {
  std::string not_measuring;
  for (std::size_t channel = 0; channel < reading.status.size(); ++channel) {
    const bool changed = reading.status[channel] != console.said[channel];
    console.said[channel] = reading.status[channel];
    if (!console.on_terminal && changed) say_line(console, status_line(console, channel, reading));
    if (console.on_terminal && reading.status[channel] != channel_status::ok) {
      not_measuring += status_line(console, channel, reading) + "\n";
    }
  }
  if (console.on_terminal) console.table->above = console.above_table + not_measuring;
}

}  // namespace

output make_console_output(std::FILE* out, bool on_terminal, std::size_t rows_limit, std::string above_table,
                           std::string marker, bool stop_hint) {
  const auto console = std::make_shared<console_state>(
      console_state{out, on_terminal, rows_limit, std::move(above_table), std::move(marker), std::nullopt, {}, {}});
  output shown;
  shown.begin = [console, stop_hint](const recording_begin& begin) {
    if (begin.taken_name.empty()) {
      say_line(*console, "Создан файл: " + begin.file_name);
    } else {
      say_line(*console, fmt::format("Создан файл: {} (файл с именем {} уже есть)", begin.file_name, begin.taken_name));
    }
    if (stop_hint) say_line(*console, "Для остановки программы нажмите Ctrl+C");
    console->table = make_live_table(begin.titles, console->rows_limit);
    console->titles = begin.titles;
    if (console->on_terminal) console->table->above = console->above_table;
  };
  shown.add_cycle = [console](const cycle& reading) {
    show_channel_states(*console, reading);
    append_row(*console->table, reading.time, reading.values);
    show_table(*console);
  };
  shown.note = [console](std::string_view text) { say_line(*console, text); };
  shown.end = [console](const recording_end& end) {
    // The log form's table ends with its closing rule.
    if (!console->on_terminal && console->table && console->table->rows_recorded > 0) {
      fmt::print(console->out, "{}{}", console->marker, console->table->closing_rule);
    }
    if (!end.said.empty()) say_line(*console, end.said);
    std::fflush(console->out);
  };
  return shown;
}
