// The live table of a recording: the column titles and the newest rows, as many as a console keeps.
// On a terminal it is redrawn whole every cycle; into a file, a pipe or a service's journal it is a
// log, the header once and then each new row. Rows are kept as the very text that is printed, in
// blocks that are filled and never moved, so a redraw is one gathered write of ready bytes and
// memory stays flat however long the recording. A cell wider than its column makes the kept rows
// be laid out again; columns never narrow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <span>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

// Shown in place of a missing current or value, in the currents line and in the table.
inline constexpr std::string_view placeholder_word = "нет";

// Rows a terminal keeps in its scrollback, where the console cannot be asked (the largest common default).
inline constexpr std::size_t default_console_rows = 10000;

struct live_table {
  column_titles titles;
  std::array<std::size_t, 4> widths{};  // display width of each column's widest cell, over every row ever
  std::string header;                   // rule, titles, rule
  std::vector<std::string> row_blocks;  // the kept rows, oldest first; a row never spans two blocks
  std::size_t first_row_at = 0;         // where the oldest kept row begins in the first block
  std::size_t rows_kept = 0;
  std::size_t rows_limit = default_console_rows;
  std::size_t rows_recorded = 0;  // every row appended since the start
  std::string closing_rule;
  bool header_due = true;  // the log form prints the header before its next row
  std::string above;       // a line (ending in a line break) shown above the table on a terminal, or empty
};

// A table with the four column titles and no rows that keeps at most `rows_limit` (1 or more)
// rows; control characters in a title are shown as U+FFFD, so the frame stays intact and nothing
// reaches the terminal as a command.
live_table make_live_table(const column_titles& titles, std::size_t rows_limit = default_console_rows);

// How many rows the table keeps: KALMENO_TABLE_ROWS when it is set to a whole number of 1 or more
// (for tests), else what the console keeps of its output less the lines around the table (on
// Windows its screen buffer), else default_console_rows.
std::size_t table_rows_limit();

// Appends the row of one record from its four fields as the file holds them: the time stamp and
// the three values (an empty one shown as the placeholder word).
void append_row(live_table& table, std::span<const std::string> fields);

// The whole table as it is printed on a terminal: the line `above`, when rows were dropped a line
// saying how many earlier records are only in the results file, then the frame with the kept rows.
std::string table_text(const live_table& table);

// Writes the whole table to `out` in one gathered write; throws std::runtime_error when that fails.
void print_live_table(const live_table& table, std::FILE* out);

// The log form: writes the newest row to `out`, after the header when it is due (at the start, and
// again when the columns grew), every line after `marker`; throws std::runtime_error when that fails.
void print_newest_row(live_table& table, std::FILE* out, std::string_view marker = {});

// "[12.5, нет, 4.0]": the three currents' number texts, or the placeholder word.
std::string format_currents_line(const currents& measured);
