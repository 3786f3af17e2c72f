// The live table the recording loop redraws every cycle: the column titles and every row since the
// start. Rows are kept as the very text that is printed, in blocks that are filled and never moved,
// so a redraw is one gathered write of ready bytes and memory grows only by the rows' text. A cell
// wider than its column makes the whole table be laid out again.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "device/device.h"
#include "measure/measure.h"
#include "record/record.h"

// Shown in place of a missing current or value, in the currents line and in the table.
inline constexpr std::string_view placeholder_word = "нет";

struct live_table {
  column_titles titles;
  std::array<std::size_t, 4> widths{};  // display width of each column's widest cell
  std::string header;                   // rule, titles, rule
  std::vector<std::string> row_blocks;  // the rendered rows; a row never spans two blocks
  std::string closing_rule;
};

// A table with the four column titles and no rows; control characters in a title are shown as
// U+FFFD, so the frame stays intact and nothing reaches the terminal as a command.
live_table make_live_table(const column_titles& titles);

// Appends the row of one cycle: its time stamp and the three values (or the placeholder word).
void append_row(live_table& table, const std::tm& time, const channel_values& values);

// The whole table as it is printed.
std::string table_text(const live_table& table);

// Writes the whole table to `out` in one gathered write; throws std::runtime_error when that fails.
void print_live_table(const live_table& table, std::FILE* out);

// "[12.5, нет, 4.0]": the three currents' number texts, or the placeholder word.
std::string format_currents_line(const currents& measured);

// Terminal columns taken by UTF-8 `text` (one per code point).
std::size_t display_width(std::string_view text);
