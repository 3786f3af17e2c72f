#include "recording/live_table.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>

#include "platform/platform.h"
#include "results/texts.h"
#include "text/text.h"

namespace {

// Rows go into blocks reserved once, so a growing table never copies its old rows: of half the
// rows the table keeps (so that a block whose rows were all dropped is freed soon, and memory stays
// within one and a half times the kept rows), and at most of this size.
constexpr std::size_t row_block_size = 1 << 20;

using row_cells = std::array<std::string_view, 4>;

// A cell takes one terminal column per character (fmt counts the same way).
void append_padded(std::string& out, std::string_view cell, std::size_t width, bool align_right) {
  const std::size_t padding = width - character_count(cell);
  if (align_right) out.append(padding, ' ');
  out += cell;
  if (!align_right) out.append(padding, ' ');
}

std::string make_rule(const std::array<std::size_t, 4>& widths) {
  std::string rule = "+";
  for (const std::size_t width : widths) {
    rule.append(width + 2, '-');
    rule += '+';
  }
  rule += '\n';
  return rule;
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

std::size_t row_size(const std::array<std::size_t, 4>& widths) {
  std::size_t size = 2;
  for (const std::size_t width : widths) size += width + 3;
  return size;
}

// Appends one rendered row, opening a new block when the last one has no room for it.
void append_row_text(std::vector<std::string>& blocks, const row_cells& cells, const std::array<std::size_t, 4>& widths,
                     std::size_t rows_limit) {
  const std::size_t size = row_size(widths);
  if (blocks.empty() || blocks.back().size() + size > blocks.back().capacity()) {
    blocks.emplace_back().reserve(std::clamp(rows_limit / 2 * size, size, std::max(row_block_size, size)));
  }
  append_cells(blocks.back(), cells, widths, true);
}

// Row cells (time stamps, number texts, the placeholder) never hold '|' and neither start nor end
// with a blank, so the rows already printed are read back from the text itself.
row_cells read_row(std::string_view line) {
  row_cells cells;
  std::size_t start = 1;  // after the opening '|'
  for (std::string_view& cell : cells) {
    const std::size_t end = line.find('|', start);
    std::string_view padded = line.substr(start, end - start);
    padded.remove_prefix(padded.find_first_not_of(' '));
    padded.remove_suffix(padded.size() - padded.find_last_not_of(' ') - 1);
    cell = padded;
    start = end + 1;
  }
  return cells;
}

// The kept rows of block `index`: the first block begins with rows already dropped.
std::string_view kept_rows(const live_table& table, std::size_t index) {
  return std::string_view(table.row_blocks[index]).substr(index == 0 ? table.first_row_at : 0);
}

// Lays the whole table out again with the current widths, keeping the rows' cell texts.
void lay_out_again(live_table& table) {
  table.closing_rule = make_rule(table.widths);
  table.header = table.closing_rule;
  append_cells(table.header, {table.titles[0], table.titles[1], table.titles[2], table.titles[3]}, table.widths, false);
  table.header += table.closing_rule;
  table.header_due = true;

  std::vector<std::string> blocks;
  for (std::size_t index = 0; index < table.row_blocks.size(); ++index) {
    for (std::string_view rows = kept_rows(table, index); !rows.empty();) {
      const std::size_t end = rows.find('\n');
      append_row_text(blocks, read_row(rows.substr(0, end)), table.widths, table.rows_limit);
      rows.remove_prefix(end + 1);
    }
  }
  table.row_blocks = std::move(blocks);
  table.first_row_at = 0;
}

// Forgets the oldest kept row; a block whose rows are all forgotten goes.
void drop_oldest_row(live_table& table) {
  const std::string& first = table.row_blocks.front();
  table.first_row_at = first.find('\n', table.first_row_at) + 1;
  if (table.first_row_at == first.size()) {
    table.row_blocks.erase(table.row_blocks.begin());
    table.first_row_at = 0;
  }
  --table.rows_kept;
}

// The line above a table that no longer shows every row; empty while it does.
std::string dropped_rows_notice(const live_table& table) {
  if (table.rows_recorded == table.rows_kept) return {};
  return fmt::format("Более ранних записей только в файле результатов: {} (все записи показывает kalmeno-report).\n",
                     table.rows_recorded - table.rows_kept);
}

// Calls `use` with each piece of the printed table in order: the line above it, then `notice`
// (the dropped_rows_notice, owned by the caller).
template <typename Use>
void for_each_part(const live_table& table, std::string_view notice, Use use) {
  if (!table.above.empty()) use(std::string_view(table.above));
  if (!notice.empty()) use(notice);
  use(std::string_view(table.header));
  for (std::size_t index = 0; index < table.row_blocks.size(); ++index) use(kept_rows(table, index));
  use(std::string_view(table.closing_rule));
}

void write_parts(std::FILE* out, std::span<const std::string_view> parts) {
  if (const std::error_code failed = write_gathered(out, parts)) {
    throw std::runtime_error("не удалось вывести таблицу на консоль: " + describe(failed));
  }
}

}  // namespace

live_table make_live_table(const column_titles& titles, std::size_t rows_limit) {
  live_table table;
  table.rows_limit = std::max<std::size_t>(rows_limit, 1);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    table.titles[i] = printable(titles[i]);
    table.widths[i] = character_count(table.titles[i]);
  }
  lay_out_again(table);
  return table;
}

void append_row(live_table& table, std::span<const std::string> fields) {
  row_cells cells;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i] = i > 0 && fields[i].empty() ? placeholder_word : std::string_view(fields[i]);
  }

  bool wider = false;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t width = character_count(cells[i]);
    if (width > table.widths[i]) {
      table.widths[i] = width;
      wider = true;
    }
  }
  if (wider) lay_out_again(table);
  append_row_text(table.row_blocks, cells, table.widths, table.rows_limit);
  ++table.rows_recorded;
  if (++table.rows_kept > table.rows_limit) drop_oldest_row(table);
}

std::size_t table_rows_limit() {
  if (const char* rows = std::getenv("KALMENO_TABLE_ROWS")) {
    std::size_t limit = 0;
    const std::string_view text(rows);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (error == std::errc() && end == text.data() + text.size() && limit > 0) return limit;
  }
  // Besides the table's rows the console shows its frame, the line above it and the messages around.
  constexpr std::size_t other_lines = 8;
  if (const std::optional<std::size_t> lines = console_buffer_lines()) {
    return *lines > other_lines ? *lines - other_lines : 1;
  }
  return default_console_rows;
}

std::string table_text(const live_table& table) {
  std::string text;
  for_each_part(table, dropped_rows_notice(table), [&text](std::string_view part) { text += part; });
  return text;
}

void print_live_table(const live_table& table, std::FILE* out) {
  std::vector<std::string_view> parts;
  parts.reserve(table.row_blocks.size() + 4);
  const std::string notice = dropped_rows_notice(table);
  for_each_part(table, notice, [&parts](std::string_view part) { parts.push_back(part); });
  write_parts(out, parts);
}

void print_newest_row(live_table& table, std::FILE* out, std::string_view marker) {
  std::string_view rows = kept_rows(table, table.row_blocks.size() - 1);
  rows.remove_suffix(1);
  const std::string_view newest = rows.substr(rows.rfind('\n') + 1);  // npos + 1 is 0: the block's only row
  const std::string_view row(newest.data(), newest.size() + 1);
  const std::string_view header = table.header_due ? std::string_view(table.header) : std::string_view();
  table.header_due = false;
  if (marker.empty()) {
    const std::string_view parts[] = {header, row};
    return write_parts(out, parts);
  }
  std::string marked;
  for (std::string_view lines : {header, row}) {
    for (std::size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
      marked.append(marker).append(lines.substr(0, end + 1));
    }
  }
  const std::string_view parts[] = {marked};
  write_parts(out, parts);
}

std::string format_currents_line(const currents& measured) {
  std::string line = "[";
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (i > 0) line += ", ";
    line += measured[i] ? format_number(*measured[i]) : std::string(placeholder_word);
  }
  line += ']';
  return line;
}
