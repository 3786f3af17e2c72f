// The chart's history of one module over the run: its recordings (one results file each), every
// 64 records summed up in a block (their times, where they begin in the file, each channel's least
// and greatest value), so that a month at 1 s is 40,000 blocks in memory and any span of it is
// answered at the chart's width without reading the file; a span short enough to show record by
// record is read from the file itself, from the block it begins in.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

inline constexpr std::size_t block_records = 64;

struct history_block {
  std::time_t first = 0;  // the first record's time (Unix time)
  std::time_t last = 0;   // the last record's
  std::uint64_t offset = 0;  // where its first record begins in the file
  std::uint32_t records = 0;
  std::array<float, 3> low{};
  std::array<float, 3> high{};
  std::array<bool, 3> has{};  // whether the channel had a value in any of its records
};

// One recording: its results file and its blocks.
struct history_segment {
  std::string file;
  std::uint64_t end = 0;  // where the next record will begin in the file
  std::vector<history_block> blocks;
};

using module_history = std::vector<history_segment>;

// A recording began the file `file`, whose header is `header_bytes` long.
void history_begin(module_history& history, const std::string& file, std::uint64_t header_bytes);
// A record of `record_bytes` bytes was appended to the current recording's file.
void history_add(module_history& history, std::time_t time, const channel_values& values, std::size_t record_bytes);

// What a chart asks: the span [from, to] in Unix time and how many pixel columns it has.
struct history_query {
  int unit = 1;
  std::string link;  // the module's link on a link of `links`, else empty
  std::optional<double> from;  // the history's beginning when not given
  std::optional<double> to;    // its end when not given
  int width = 1000;
};

// The widest chart asked for, in pixel columns.
inline constexpr int widest_chart = 4000;

// A query from the request's parameters (`unit`, `from`, `to`, `width`: decimal numbers; `link`,
// a link's name, for a module of `links`); the
// problem in English for a 400 answer, when a parameter is missing, not a number, or out of range.
struct parsed_query {
  history_query query;
  std::string problem;
};
parsed_query parse_history_query(const std::optional<std::string>& unit, const std::optional<std::string>& from,
                                 const std::optional<std::string>& to, const std::optional<std::string>& width,
                                 const std::optional<std::string>& link = std::nullopt);

// A span of the history for the chart: x (Unix time) and three series, null where there is no value
// (a gap: between recordings, or a column with no record). Record by record where the span holds
// few enough records, else each pixel column's least and greatest value as two points.
struct history_points {
  bool by_record = false;
  std::vector<double> x;
  std::array<std::vector<std::optional<double>>, 3> y;
};

// Reads the records of one recording's file that begin at `offset`, up to `records` of them: what a
// span record by record needs. Lines that are not records (edited in) are passed over.
using record_reader = std::vector<std::pair<std::time_t, channel_values>> (*)(const std::string& file,
                                                                                std::uint64_t offset,
                                                                                std::size_t records);
std::vector<std::pair<std::time_t, channel_values>> read_records_at(const std::string& file, std::uint64_t offset,
                                                                    std::size_t records);

// The part of `history` that the span of `query` needs, with the span's bounds set in `query` (the
// whole history's where it gives none): what is copied while the recording waits.
module_history history_within(const module_history& history, history_query& query);

history_points history_span(const module_history& history, const history_query& query,
                            record_reader read = read_records_at);

// The float32 nearest `value` as the double its shortest text is, so that a JSON or Prometheus text
// of it is as short as the float32's ("12.5", not "12.500000953674316"): a current as the module
// sent it, a value as a chart can show it.
double float32_number(double value);


// The points as the page's JSON: {"unit", "from", "to", "by_record", "x", "y": [[…], […], […]]},
// values as the shortest text of their float32.
std::string history_json(const history_points& points, const history_query& query);
