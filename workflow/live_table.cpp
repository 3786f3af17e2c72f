/*
 * Keeps the whole table as one string ready to print: titles between two rules, the rows, a
 * closing rule. A new row that fits replaces the closing rule, which is then put back; a wider
 * cell first has everything laid out again, with the earlier cells read back from the string.
 * Widths count code points and only grow. A table has to come from make_live_table, because adding
 * a row relies on a closing rule of the current widths.
 */
#include "workflow/live_table.h"

#include <algorithm>

#include <fmt/core.h>

namespace {

using row_cells = std::array<std::string_view, 4>;

// `width` must be at least the cell's display width, or the unsigned subtraction wraps. "нет" in a
// width of 5 gets 2 blanks, though it takes 6 bytes.
void append_padded(std::string& out, std::string_view cell, std::size_t width, bool align_right) {
  const std::size_t padding = width - display_width(cell);
  if (align_right) out.append(padding, ' ');
  out += cell;
  if (!align_right) out.append(padding, ' ');
}

void append_rule(std::string& out, const std::array<std::size_t, 4>& widths) {
  out += '+';
  for (const std::size_t width : widths) {
    out.append(width + 2, '-');
    out += '+';
  }
  out += '\n';
}

// The time stamp is left-aligned, the numbers right-aligned so their digits line up.
void append_cells(std::string& out, const row_cells& cells, const std::array<std::size_t, 4>& widths,
                  bool numbers_right) {
  out += '|';
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += ' ';
    append_padded(out, cells[i], widths[i], numbers_right && i > 0);
    out += " |";
  }
  out += '\n';
}

// Must match append_rule byte for byte, since append_row cuts this many off the end. Widths 4, 3,
// 3, 3 give 2 + 7 + 6 + 6 + 6 = 27, the 2 being the first '+' and the line break.
std::size_t rule_size(const live_table& table) {
  std::size_t size = 2;
  for (const std::size_t width : table.widths) size += width + 3;
  return size;
}

// Row cells (time stamps, number texts, the placeholder) never hold '|' and neither start nor end
// with a blank, so the rows already printed are read back from the text itself.
row_cells read_row(std::string_view line) {
  // The cells are views into `line`, valid only while the text behind it is unchanged.
  row_cells cells;
  std::size_t start = 1;  // after the opening '|'
  for (std::string_view& cell : cells) {
    const std::size_t end = line.find('|', start);
    std::string_view padded = line.substr(start, end - start);
    // A cell needs at least one character that is not a blank, or the search finds no position to
    // trim to.
    padded.remove_prefix(padded.find_first_not_of(' '));
    padded.remove_suffix(padded.size() - padded.find_last_not_of(' ') - 1);
    cell = padded;
    start = end + 1;
  }
  return cells;
}

// Lays the whole table out again with the current widths, keeping the rows' cell texts.
void lay_out_again(live_table& table) {
  std::string text;
  text.reserve(table.text.size() + table.row_count * 8);
  append_rule(text, table.widths);
  // Titles come from table.titles and are not read back, so the rules for row cells do not bind
  // them.
  append_cells(text, {table.titles[0], table.titles[1], table.titles[2], table.titles[3]}, table.widths, false);
  append_rule(text, table.widths);
  const std::size_t header_size = text.size();

  std::string_view rows(table.text);
  rows = rows.substr(table.header_size);
  for (std::size_t i = 0; i < table.row_count; ++i) {
    const std::size_t end = rows.find('\n');
    append_cells(text, read_row(rows.substr(0, end)), table.widths, true);
    rows.remove_prefix(end + 1);
  }
  append_rule(text, table.widths);
  // Replaced only now, because `rows` views the old text throughout the loop.
  table.text = std::move(text);
  table.header_size = header_size;
}

}  // namespace

// Skips UTF-8 continuation bytes (10xxxxxx), so each code point counts once.
std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

live_table make_live_table(const column_titles& titles) {
  live_table table;
  table.titles = titles;
  for (std::size_t i = 0; i < titles.size(); ++i) table.widths[i] = display_width(titles[i]);
  lay_out_again(table);
  return table;
}

void append_row(live_table& table, const std::tm& time, const channel_values& values) {
  const std::string stamp = format_time_stamp(time);
  // These buffers and `stamp` own the characters that `cells` only views, so they must live until
  // the row is appended.
  std::array<std::array<char, max_number_text>, 3> numbers;
  row_cells cells{stamp};
  for (std::size_t i = 0; i < values.size(); ++i) {
    cells[i + 1] = values[i] ? std::string_view(numbers[i].data(), write_number_text(numbers[i].data(), *values[i]))
                             : placeholder_word;
  }

  // All cells are measured first, so a row that widens several columns costs one new layout.
  bool wider = false;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t width = display_width(cells[i]);
    if (width > table.widths[i]) {
      table.widths[i] = width;
      wider = true;
    }
  }
  if (wider) lay_out_again(table);

  // Comes after any new layout, when the closing rule and table.widths agree again.
  table.text.resize(table.text.size() - rule_size(table));
  append_cells(table.text, cells, table.widths, true);
  append_rule(table.text, table.widths);
  ++table.row_count;
}

void print_live_table(const live_table& table, std::FILE* out) {
  std::fwrite(table.text.data(), 1, table.text.size(), out);
  std::fflush(out);
}

// A missing current keeps its place, so the position still tells the channel.
std::string format_currents_line(const currents& measured) {
  std::string line = "[";
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (i > 0) line += ", ";
    line += measured[i] ? format_number(*measured[i]) : std::string(placeholder_word);
  }
  line += ']';
  return line;
}
