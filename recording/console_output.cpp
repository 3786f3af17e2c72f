// The console as an output of the recording: the live table on a terminal, its log form elsewhere.
#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "measure/measure.h"
#include "platform/platform.h"
#include "recording/live_table.h"
#include "recording/output.h"
#include "results/texts.h"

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
  std::shared_ptr<channel_voice> voice;
  std::optional<cycle> newest;  // the last cycle, for what is left to say at the end
};

// While a channel keeps changing, a line about it at most this often.
constexpr long long channel_line_interval = 60;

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
// it is one again: its current (as the module's float32), the band, and what the results file got.
std::string status_line(const console_state& console, std::size_t channel, const cycle& reading) {
  std::string_view name = console.titles[channel + 1];
  if (name.starts_with("Ch")) name.remove_prefix(std::min(name.size(), std::string_view("Ch1: ").size()));
  const std::string head = fmt::format("Канал {} ({})", channel + 1, name);
  const std::optional<double>& current = reading.measured[channel];
  const std::optional<double>& value = reading.values[channel];
  const std::string recorded =
      value ? "в файл записано " + format_number(*value) : std::string("в файл записано пустое значение");
  const std::string sent = current ? format_float32(static_cast<float>(*current)) : std::string();
  const auto with_current = [&](std::string_view meaning) {
    return fmt::format("{}: ток {} {}; {}", head, sent, meaning, recorded);
  };
  switch (reading.status[channel]) {
    case channel_status::ok:
      return fmt::format("{}: ток {} мА — снова в диапазоне измерения", head, sent);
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

// Says channel `channel`'s state in `reading` and notes it as said.
void say_channel(console_state& console, std::size_t channel, const cycle& reading, long long now) {
  channel_voice& voice = *console.voice;
  std::string line = status_line(console, channel, reading);
  if (voice.changes[channel] > 1) {
    line += fmt::format(" (с прошлого сообщения о канале его состояние менялось {} раз)", voice.changes[channel]);
  }
  say_line(console, line);
  voice.said[channel] = reading.status[channel];
  voice.said_at[channel] = now;
  voice.changes[channel] = 0;
}

// The log form: a line for a channel whose state differs from the last one said, at once after a
// quiet minute, else once the minute since its last line is over (a channel that flaps is a line
// a minute, with how often it changed, never a line a cycle).
void say_channel_changes(console_state& console, const cycle& reading) {
  channel_voice& voice = *console.voice;
  const long long now = civil_seconds(reading.time);
  for (std::size_t channel = 0; channel < reading.status.size(); ++channel) {
    if (reading.status[channel] != voice.last[channel]) ++voice.changes[channel];
    voice.last[channel] = reading.status[channel];
    if (voice.changes[channel] == 0) continue;
    // A clock set back counts as a minute gone by.
    const long long since = now - voice.said_at[channel];
    const bool quiet = voice.said_at[channel] == 0 || since >= channel_line_interval || since < 0;
    if (quiet) say_channel(console, channel, reading, now);
  }
}

// On a terminal, where the screen is cleared every cycle, the channels that are not measuring
// stand above the table for as long as they are not.
void show_channels_above_table(console_state& console, const cycle& reading) {
  std::string not_measuring;
  for (std::size_t channel = 0; channel < reading.status.size(); ++channel) {
    if (reading.status[channel] != channel_status::ok) not_measuring += status_line(console, channel, reading) + "\n";
  }
  console.table->above = console.above_table + not_measuring;
}

// At the end of a recording: each channel whose state differs from the last one said is said, so
// that the log's last word on a channel is right.
void say_what_is_left(console_state& console) {
  if (console.on_terminal || !console.newest) return;
  channel_voice& voice = *console.voice;
  for (std::size_t channel = 0; channel < voice.said.size(); ++channel) {
    if (console.newest->status[channel] != voice.said[channel]) {
      say_channel(console, channel, *console.newest, civil_seconds(console.newest->time));
    }
  }
}

}  // namespace

output make_console_output(std::FILE* out, bool on_terminal, std::size_t rows_limit, std::string above_table,
                           std::string marker, bool stop_hint, std::shared_ptr<channel_voice> voice) {
  if (!voice) voice = std::make_shared<channel_voice>();
  const auto console = std::make_shared<console_state>(console_state{
      out, on_terminal, rows_limit, std::move(above_table), std::move(marker), std::nullopt, {}, std::move(voice), {}});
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
  shown.add_cycle = [console](const cycle_record& record) {
    const cycle& reading = record.reading;
    console->newest = reading;
    if (console->on_terminal) {
      show_channels_above_table(*console, reading);
    } else {
      say_channel_changes(*console, reading);
    }
    append_row(*console->table, record.fields);
    show_table(*console);
  };
  shown.note = [console](std::string_view text) { say_line(*console, text); };
  shown.end = [console](const recording_end& end) {
    say_what_is_left(*console);
    // The log form's table ends with its closing rule.
    if (!console->on_terminal && console->table && console->table->rows_recorded > 0) {
      fmt::print(console->out, "{}{}", console->marker, console->table->closing_rule);
    }
    if (!end.said.empty()) say_line(*console, end.said);
    std::fflush(console->out);
  };
  return shown;
}
