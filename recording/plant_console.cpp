// The console of several modules on a terminal: one table with a row per module (its newest
// record and its state), drawn again whole on a cleared screen whenever a module's row changes,
// with the latest lines said under it. The recordings of a plant's links share it from their threads.
#include <fmt/core.h>

#include <algorithm>
#include <memory>

#include "platform/platform.h"
#include "recording/recording.h"
#include "text/text.h"

namespace {

constexpr std::size_t columns = 6;
using row_cells = std::array<std::string, columns>;

// The units of a channel's title "Ch1: <value>, <units>", or empty.
std::string_view units_of(std::string_view title) {
  const std::size_t comma = title.rfind(", ");
  if (!title.starts_with("Ch") || comma == std::string_view::npos) return {};
  return title.substr(comma + 2);
}

// A value's cell: its number text and units, or the placeholder word.
std::string value_cell(const std::string& field, std::string_view title) {
  if (field.empty()) return std::string(placeholder_word);
  const std::string_view units = units_of(title);
  return units.empty() ? field : field + " " + std::string(units);
}

// The words of a channel that is not measuring, for its module's state cell.
std::string_view status_words(channel_status status) {
  switch (status) {
    case channel_status::under:
      return "ниже диапазона";
    case channel_status::over:
      return "выше диапазона";
    case channel_status::fault_low:
      return "обрыв или отказ датчика";
    case channel_status::fault_high:
      return "замыкание или отказ датчика";
    case channel_status::none:
      return "ток не получен";
    case channel_status::ok:
      break;
  }
  return {};
}

row_cells cells_of(const plant_row& row) {
  row_cells cells{printable(row.name.empty() ? "—" : row.name)};
  if (row.fields.size() == 4) {
    cells[1] = row.fields[0];
    for (std::size_t channel = 0; channel < 3; ++channel) {
      cells[channel + 2] = printable(value_cell(row.fields[channel + 1], row.titles[channel + 1]));
    }
  }
  std::string state = row.state;
  for (std::size_t channel = 0; channel < 3 && row.fields.size() == 4; ++channel) {
    const std::string_view words = status_words(row.statuses[channel]);
    if (!words.empty()) state += fmt::format("; канал {}: {}", channel + 1, words);
  }
  cells[5] = printable(state);
  return cells;
}

void append_line(std::string& out, const row_cells& cells, const std::array<std::size_t, columns>& widths) {
  out += '|';
  for (std::size_t i = 0; i < columns; ++i) {
    out += ' ';
    const std::size_t padding = widths[i] - character_count(cells[i]);
    // The values are right-aligned so that their digits line up.
    const bool right = i >= 2 && i <= 4;
    if (right) out.append(padding, ' ');
    out += cells[i];
    if (!right) out.append(padding, ' ');
    out += " |";
  }
  out += '\n';
}

// Draws the board whole on a cleared screen.
void draw(plant_board& board) REQUIRES(board.mutex) {
  const std::string text = plant_table_text(board.rows, board.lines);
  std::fflush(board.out);
  run_console_clear();
  fmt::print(board.out, "{}", text);
  std::fflush(board.out);
}

// Keeps a line under the table, unless it stands there already (a line said every cycle).
void add_line(plant_board& board, const std::string& mark, std::string_view text) REQUIRES(board.mutex) {
  std::string line = mark + printable(text);
  if (std::find(board.lines.begin(), board.lines.end(), line) != board.lines.end()) return;
  board.lines.push_back(std::move(line));
  if (board.lines.size() > plant_lines_kept) board.lines.erase(board.lines.begin());
}

}  // namespace

std::string plant_table_text(const std::vector<plant_row>& rows, const std::vector<std::string>& lines) {
  const row_cells titles{"Модуль", "Date Time", "Канал 1", "Канал 2", "Канал 3", "Состояние"};
  std::vector<row_cells> cells;
  for (const plant_row& row : rows) cells.push_back(cells_of(row));
  std::array<std::size_t, columns> widths{};
  for (std::size_t i = 0; i < columns; ++i) {
    widths[i] = character_count(titles[i]);
    for (const row_cells& each : cells) widths[i] = std::max(widths[i], character_count(each[i]));
  }
  std::string rule = "+";
  for (const std::size_t width : widths) rule += std::string(width + 2, '-') + "+";
  rule += '\n';
  std::string text = rule;
  append_line(text, titles, widths);
  text += rule;
  for (const row_cells& each : cells) append_line(text, each, widths);
  text += rule;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::shared_ptr<plant_board> make_plant_board(std::FILE* out, const std::vector<module>& units) {
  auto board = std::make_shared<plant_board>();
  board->out = out;
  const mutex_lock lock(board->mutex);
  for (const module& unit : units) board->rows.push_back({module_name(unit), "ожидает первой записи", {}, {}, {}});
  return board;
}

output make_plant_console_output(std::shared_ptr<plant_board> board, const module& unit, bool stop_hint) {
  const std::string name = module_name(unit);
  const std::string mark = mark_of(unit);
  // The module's row; a module the board was not made with gets one at the end.
  const auto row_of = [board, name]() REQUIRES(board->mutex) -> plant_row& {
    const auto found =
        std::find_if(board->rows.begin(), board->rows.end(), [&](const plant_row& row) { return row.name == name; });
    if (found != board->rows.end()) return *found;
    return board->rows.emplace_back(plant_row{name, {}, {}, {}, {}});
  };
  output shown;
  shown.begin = [board, mark, row_of, stop_hint](const recording_begin& begin) {
    const mutex_lock lock(board->mutex);
    plant_row& row = row_of();
    row.titles = begin.titles;
    row.state = "запись в " + begin.file_name;
    add_line(*board, mark, "Создан файл: " + begin.file_name);
    if (stop_hint) add_line(*board, {}, "Для остановки программы нажмите Ctrl+C");
    draw(*board);
  };
  shown.add_cycle = [board, row_of](const cycle_record& record) {
    const mutex_lock lock(board->mutex);
    plant_row& row = row_of();
    row.fields = record.fields;
    row.statuses = record.reading.status;
    draw(*board);
  };
  // The currents line of each cycle ("[12.5, нет, 4.0]") is not kept: the row shows the values.
  shown.note = [board, mark](std::string_view text) {
    if (text.starts_with('[') && text.ends_with(']')) return;
    const mutex_lock lock(board->mutex);
    add_line(*board, mark, text);
    draw(*board);
  };
  shown.end = [board, mark, row_of](const recording_end& end) {
    const mutex_lock lock(board->mutex);
    plant_row& row = row_of();
    row.state = end.reason == end_reason::stopped ? "запись остановлена" : "нет записи: см. сообщения ниже";
    if (!end.said.empty()) add_line(*board, mark, end.said);
    draw(*board);
  };
  return shown;
}

say_function say_on_board(std::shared_ptr<plant_board> board) {
  return [board](std::string_view text) {
    const mutex_lock lock(board->mutex);
    add_line(*board, {}, text);
    draw(*board);
  };
}
