/*
 * Keeps a recording's history as blocks, each with its time range, file offset and least and
 * greatest values, and turns a span of it into chart points. Records come in through history_begin
 * and then history_add; a request goes through parse_history_query, history_within, which fills in
 * absent bounds, history_span and history_json. history_span answers from the blocks alone when
 * the span holds very many records, and otherwise reads the records back from the files at the
 * blocks' offsets.
 */
#include "web/history.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "settings/settings.h"
#include "results/reader.h"
#include "text/text.h"

namespace {

// At most this many records per pixel column are read from the file; more, and the blocks answer.
constexpr std::size_t records_per_column_read = block_records;
// At most this many records per pixel column are shown one by one; more, and each column is summed up.
constexpr std::size_t records_per_column_shown = 2;

// The record read from one line of a results file, or nullopt for a line that is not one.
std::optional<std::pair<std::time_t, channel_values>> record_of_line(std::string_view line) {
  const data_line read = read_data_line(line);
  if (!read.problem.empty()) return std::nullopt;
  return std::pair{unix_time_of(read.record.time), read.record.values};
}

// `any` says that something fell into the column, even a record whose three values are all
// missing; low and high stay empty for a channel without a value.
struct column_extremes {
  bool any = false;
  std::array<std::optional<float>, 3> low, high;
};

void widen(column_extremes& column, std::size_t channel, float low, float high) {
  column.any = true;
  if (!column.low[channel] || low < *column.low[channel]) column.low[channel] = low;
  if (!column.high[channel] || high > *column.high[channel]) column.high[channel] = high;
}

std::optional<double> shown(std::optional<float> value) {
  if (!value) return std::nullopt;
  return float32_number(*value);
}

struct span_plan {
  double from = 0;
  double to = 0;
  std::size_t records = 0;  // in blocks that meet the span
};

// Both ends count: a block whose last record is exactly at `from` meets the span.
bool meets(const history_block& block, double from, double to) {
  return static_cast<double>(block.last) >= from && static_cast<double>(block.first) <= to;
}

// The records of the span, read from the files: for each recording from its first block that meets
// the span, as many records as its blocks that meet it hold; a recording's end is a null record.
std::vector<std::optional<std::pair<std::time_t, channel_values>>> read_span(const module_history& history,
                                                                              const span_plan& span,
                                                                              record_reader read) {
  std::vector<std::optional<std::pair<std::time_t, channel_values>>> records;
  for (const history_segment& segment : history) {
    auto first = std::find_if(segment.blocks.begin(), segment.blocks.end(),
                              [&](const history_block& block) { return meets(block, span.from, span.to); });
    if (first == segment.blocks.end()) continue;
    std::size_t count = 0;
    // Counting stops at the first block outside the span, because the records are read as one
    // unbroken run from the first block's offset.
    for (auto block = first; block != segment.blocks.end() && meets(*block, span.from, span.to); ++block) {
      count += block->records;
    }
    if (!records.empty()) records.push_back(std::nullopt);
    for (const auto& record : read(segment.file, first->offset, count)) {
      // A block meets the span as a whole, so its records before `from` or after `to` are read too
      // and dropped here.
      const double time = static_cast<double>(record.first);
      if (time >= span.from && time <= span.to) records.emplace_back(record);
    }
  }
  return records;
}

// Each pixel column's least and greatest value as two points at the column's start, a null point
// after a run of columns with values where a column has none.
void add_columns(history_points& points, const std::vector<column_extremes>& columns, const span_plan& span) {
  // With a span of 0 to 100 and 50 columns the step is 2, and column 3 stands at x = 6.
  const double step = (span.to - span.from) / static_cast<double>(columns.size());
  bool after_values = false;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const double x = span.from + step * static_cast<double>(c);
    if (!columns[c].any) {
      // One null point is enough to break the line, so further empty columns add nothing, and
      // neither do empty columns before the first value.
      if (after_values) {
        points.x.push_back(x);
        for (auto& series : points.y) series.push_back(std::nullopt);
      }
      after_values = false;
      continue;
    }
    after_values = true;
    // Low and high share one x, which draws the column as a vertical stroke; each series gets two
    // entries as well, so x and y keep equal lengths.
    points.x.insert(points.x.end(), {x, x});
    for (std::size_t channel = 0; channel < 3; ++channel) {
      points.y[channel].push_back(shown(columns[c].low[channel]));
      points.y[channel].push_back(shown(columns[c].high[channel]));
    }
  }
}

// For a span of 100 to 200 and 10 columns, time 155 gives 5.5 and so column 5. Time 200 gives 10
// and is held to column 9, and a block that began before the span goes to column 0. `to` must be
// greater than `from` and `width` at least 1.
std::size_t column_of(double time, const span_plan& span, std::size_t width) {
  const double place = (time - span.from) / (span.to - span.from) * static_cast<double>(width);
  return std::min(width - 1, static_cast<std::size_t>(std::max(0.0, place)));
}

// The whole text must be one finite number: an empty text, "12x" and "inf" all give nullopt.
std::optional<double> number_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (text->empty() || error != std::errc() || end != text->data() + text->size() || !std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

// Goes through the decimal text of the 32-bit value, so the result is the double nearest to that
// text and not the float's own binary expansion.
double float32_number(double value) {
  const std::string text = format_float32(static_cast<float>(value));
  double result = 0;
  std::from_chars(text.data(), text.data() + text.size(), result);
  return result;
}


// The header's size becomes the segment's end, which is where the first record's line starts.
void history_begin(module_history& history, const std::string& file, std::uint64_t header_bytes) {
  history.push_back({file, header_bytes, {}});
}

// Records must be added in file order, each with the exact bytes of its line, since the block
// offsets are summed from them. A record that comes before any history_begin is ignored.
void history_add(module_history& history, std::time_t time, const channel_values& values, std::size_t record_bytes) {
  if (history.empty()) return;
  history_segment& segment = history.back();
  if (segment.blocks.empty() || segment.blocks.back().records == block_records) {
    history_block block;
    block.first = time;
    // Taken before this record's bytes are added: after a header of 100 bytes the first block
    // starts at 100, and with lines of 40 bytes the next at 100 + 40 * block_records.
    block.offset = segment.end;
    segment.blocks.push_back(block);
  }
  history_block& block = segment.blocks.back();
  block.last = time;
  ++block.records;
  segment.end += record_bytes;
  for (std::size_t channel = 0; channel < 3; ++channel) {
    // A missing value leaves the extremes alone, but the record has already been counted, so
    // block.records matches the lines to read back.
    if (!values[channel]) continue;
    const auto value = static_cast<float>(*values[channel]);
    if (!block.has[channel] || value < block.low[channel]) block.low[channel] = value;
    if (!block.has[channel] || value > block.high[channel]) block.high[channel] = value;
    block.has[channel] = true;
  }
}

// Stops at the first bad parameter and returns its problem with an empty query. An absent `from`
// or `to` is no problem and stays empty for history_within to fill.
parsed_query parse_history_query(const std::optional<std::string>& unit, const std::optional<std::string>& from,
                                 const std::optional<std::string>& to, const std::optional<std::string>& width,
                                 const std::optional<std::string>& link) {
  parsed_query parsed;
  if (link) {
    if (!is_link_name(*link)) return {{}, "link: a link's name is needed"};
    parsed.query.link = *link;
  }
  // An absent unit gives nullopt and is refused like a malformed one; the whole-number and range
  // checks come before the cast, so the cast loses nothing.
  const std::optional<double> unit_number = number_of(unit);
  if (!unit_number || *unit_number != std::floor(*unit_number) || *unit_number < KALMENO_UNIT_ID_MIN ||
      *unit_number > KALMENO_UNIT_ID_MAX) {
    return {{}, "unit: a module id is needed"};
  }
  parsed.query.unit = static_cast<int>(*unit_number);
  if (width) {
    const std::optional<double> columns = number_of(width);
    if (!columns || *columns != std::floor(*columns) || *columns < 1 || *columns > widest_chart) {
      return {{}, "width: a whole number of pixel columns from 1 to 4000 is needed"};
    }
    parsed.query.width = static_cast<int>(*columns);
  }
  // Unix times from 1970 to 9999.
  constexpr double latest = 253402300799;
  for (const auto& [text, bound, name] : {std::tuple{&from, &parsed.query.from, "from"}, {&to, &parsed.query.to, "to"}}) {
    // Absent is allowed, but a parameter given with an empty text goes on to number_of and is
    // refused.
    if (!*text) continue;
    *bound = number_of(*text);
    if (!*bound || **bound < 0 || **bound > latest) return {{}, std::string(name) + ": a Unix time is needed"};
  }
  // Equal bounds are refused too, as they would leave a span of no length.
  if (parsed.query.from && parsed.query.to && *parsed.query.from >= *parsed.query.to) {
    return {{}, "from: must be before to"};
  }
  return parsed;
}

// `records` counts only lines that parse as records; others are skipped and reading goes on. A
// file that cannot be opened or positioned gives an empty result, and one that ends early gives
// fewer records.
std::vector<std::pair<std::time_t, channel_values>> read_records_at(const std::string& file, std::uint64_t offset,
                                                                    std::size_t records) {
  std::vector<std::pair<std::time_t, channel_values>> read;
  const opened_file opened = open_untrusted_for_reading(path_from_utf8(file));
  if (!opened.file || seek_file(opened.file.get(), offset)) return read;
  std::string line;
  char chunk[256];
  while (read.size() < records && std::fgets(chunk, sizeof chunk, opened.file.get())) {
    line += chunk;
    // fgets hands over at most 255 characters, so a longer line is put together over several
    // rounds. A last line still without its line end is never taken as a record.
    if (!line.ends_with('\n')) {
      if (line.size() > longest_record_line) line.clear();  // a line too long to be a record: its rest is passed over
      continue;
    }
    if (auto record = record_of_line(line)) read.push_back(*record);
    line.clear();
  }
  return read;
}

// Writes the bounds it chose back into `query`, and history_span returns no points without them.
// Segments left without a block are dropped; with no blocks at all the query stays as it was.
module_history history_within(const module_history& history, history_query& query) {
  const history_block* first = nullptr;
  const history_block* last = nullptr;
  for (const history_segment& segment : history) {
    if (segment.blocks.empty()) continue;
    if (!first) first = &segment.blocks.front();
    last = &segment.blocks.back();
  }
  if (!first) return {};
  if (!query.from) query.from = static_cast<double>(first->first);
  // Keeps the span at least a second long when only `to` is absent or both are: a single record at
  // 1000 gives 1000 to 1001.
  if (!query.to) query.to = std::max(*query.from + 1, static_cast<double>(last->last));
  module_history within;
  for (const history_segment& segment : history) {
    history_segment part{segment.file, segment.end, {}};
    std::copy_if(segment.blocks.begin(), segment.blocks.end(), std::back_inserter(part.blocks),
                 [&](const history_block& block) { return meets(block, *query.from, *query.to); });
    if (!part.blocks.empty()) within.push_back(std::move(part));
  }
  return within;
}

// Chooses among three ways by density: columns from the blocks, columns from records read back, or
// each record as its own point. At a width of 800, more than 1600 entries read back are summed up
// by column.
history_points history_span(const module_history& history, const history_query& query, record_reader read) {
  history_points points;
  if (history.empty() || !query.from || !query.to) return points;
  span_plan span{*query.from, *query.to};
  // column_of and add_columns divide by or step through this length, so it must not be zero or
  // negative.
  if (span.to <= span.from) span.to = span.from + 1;
  for (const history_segment& segment : history) {
    for (const history_block& block : segment.blocks) {
      if (meets(block, span.from, span.to)) span.records += block.records;
    }
  }
  const auto width = static_cast<std::size_t>(query.width);
  std::vector<column_extremes> columns(width);
  // A block holds at most block_records records, so passing this limit means more blocks than
  // columns, and the blocks are fine enough to draw without opening a file.
  if (span.records > records_per_column_read * width) {
    for (const history_segment& segment : history) {
      for (const history_block& block : segment.blocks) {
        if (!meets(block, span.from, span.to)) continue;
        // A whole block goes into the column of its first record, since the times of its extremes
        // within it are not kept.
        column_extremes& column = columns[column_of(static_cast<double>(block.first), span, width)];
        for (std::size_t channel = 0; channel < 3; ++channel) {
          if (block.has[channel]) widen(column, channel, block.low[channel], block.high[channel]);
        }
      }
    }
    add_columns(points, columns, span);
    return points;
  }
  const auto records = read_span(history, span, read);
  if (records.size() > records_per_column_shown * width) {
    for (const auto& record : records) {
      // The nulls between recordings have no time to place; in this form only empty columns break
      // the line.
      if (!record) continue;
      column_extremes& column = columns[column_of(static_cast<double>(record->first), span, width)];
      // Set even if all three values are missing, so the column yields null values at its own x
      // and does not count as empty.
      column.any = true;
      for (std::size_t channel = 0; channel < 3; ++channel) {
        if (record->second[channel]) {
          const auto value = static_cast<float>(*record->second[channel]);
          widen(column, channel, value, value);
        }
      }
    }
    add_columns(points, columns, span);
    return points;
  }
  points.by_record = true;
  for (const auto& record : records) {
    // A null between recordings borrows the x of the point before it, so x keeps a number for each
    // entry while all three series get a null that breaks the line.
    points.x.push_back(record ? static_cast<double>(record->first) : points.x.empty() ? span.from : points.x.back());
    for (std::size_t channel = 0; channel < 3; ++channel) {
      points.y[channel].push_back(record && record->second[channel]
                                      ? shown(static_cast<float>(*record->second[channel]))
                                      : std::nullopt);
    }
  }
  return points;
}

std::string history_json(const history_points& points, const history_query& query) {
  // Made as an array from the start, because a default json value would print as null when nothing
  // is added; the same holds for each series, which prints as [] when it has no points.
  nlohmann::json y = nlohmann::json::array();
  for (const auto& series : points.y) {
    nlohmann::json values = nlohmann::json::array();
    for (const std::optional<double>& value : series) values.push_back(value ? nlohmann::json(*value) : nullptr);
    y.push_back(std::move(values));
  }
  nlohmann::json answer{{"unit", query.unit}, {"by_record", points.by_record}, {"x", points.x}, {"y", std::move(y)}};
  if (!query.link.empty()) answer["link"] = query.link;
  return answer.dump();
}
