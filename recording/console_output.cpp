// The console as an output of the recording: the live table on a terminal, its log form elsewhere.
#include <fmt/core.h>

#include <memory>
#include <optional>

#include "platform/platform.h"
#include "recording/live_table.h"
#include "recording/output.h"

namespace {

// What the console's functions share for one recording.
struct console_state {
  std::FILE* out = nullptr;
  bool on_terminal = false;
  std::size_t rows_limit = default_console_rows;
  std::string above_table;
  std::string marker;
  std::optional<live_table> table;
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

}  // namespace

output make_console_output(std::FILE* out, bool on_terminal, std::size_t rows_limit, std::string above_table,
                           std::string marker, bool stop_hint) {
  const auto console = std::make_shared<console_state>(
      console_state{out, on_terminal, rows_limit, std::move(above_table), std::move(marker), std::nullopt});
  output shown;
  shown.begin = [console, stop_hint](const recording_begin& begin) {
    if (begin.taken_name.empty()) {
      say_line(*console, "Создан файл: " + begin.file_name);
    } else {
      say_line(*console, fmt::format("Создан файл: {} (файл с именем {} уже есть)", begin.file_name, begin.taken_name));
    }
    if (stop_hint) say_line(*console, "Для остановки программы нажмите Ctrl+C");
    console->table = make_live_table(begin.titles, console->rows_limit);
    if (console->on_terminal) console->table->above = console->above_table;
  };
  shown.add_cycle = [console](const cycle& reading) {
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
