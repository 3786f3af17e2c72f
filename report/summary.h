// The figures of a recording for its workbook, computed from the records alone: per channel the
// counts, extremes and mean; for the recording its span, intervals, gaps and backward steps of the
// clock; and the points each chart draws, in time order with gaps marked. No I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "results/reader.h"

// One value of a channel with when it was taken and its record's place in the file.
struct timed_value {
  double value = 0;
  std::tm time{};
  long long seconds = 0;
  std::size_t order = 0;
};

struct channel_summary {
  std::size_t present = 0;
  std::size_t missing = 0;
  std::optional<timed_value> minimum;  // the first record holding the lowest value
  std::optional<timed_value> maximum;
  // Neumaier's compensated sum in extended precision: the mean stays exact to the last digits over
  // millions of values, neither cancels (1e16, 1, -1e16) nor overflows (two values near 1.7e308).
  long double sum = 0;
  long double compensation = 0;
};

struct recording_summary {
  timed_value earliest;  // the earliest and the latest time stamp, wherever they stand in the file
  timed_value latest;
  timed_value previous;                        // the record before, in file order
  std::map<long long, std::size_t> intervals;  // forward interval in seconds -> how often; few distinct ones
  long long longest = -1;
  std::tm longest_after{};
  std::size_t backward_steps = 0;  // times a record's time stamp is earlier than the one before it
  long long largest_step_back = 0;
  timed_value step_back_from;  // the records before and after the largest backward step
  timed_value step_back_to;
};

struct summary {
  std::array<channel_summary, 3> channels;
  recording_summary recording;
  std::size_t records = 0;
};

// Adds one record, in file order.
void add_to_summary(summary& totals, const results_record& record);

// The mean of a channel's values; nullopt when it has none.
std::optional<double> channel_mean(const channel_summary& channel);

// The median of the forward intervals between records; nullopt with fewer than two records.
std::optional<double> median_interval(const summary& totals);

// An interval longer than this many seconds is a gap in the recording: ten times its median
// interval, taken as at least one second (a period of 0 records several times a second).
long long gap_threshold(const summary& totals);

// Whether a chart of the records in file order would draw lines where there are none: the clock
// went back, or the recording has gaps.
bool needs_ordered_chart(const summary& totals);

// A gap between two consecutive records of the file, from the earlier time to the later.
struct time_gap {
  long long from = 0;
  long long to = 0;
};

// Collects the gaps while the records are read in file order a second time.
struct gap_finder {
  long long threshold = 0;
  std::optional<long long> previous;
  // The next record opens another results file of the same run: the time since the record before
  // it is a gap however short (the module was unreachable meanwhile).
  bool next_opens_file = false;
  std::vector<time_gap> gaps;
};
// `seconds`: the next record's civil_seconds.
void find_gaps(gap_finder& finder, long long seconds);

// A chart's points sorted by time (then by place in the file), with an empty point (nullopt)
// wherever a gap lies wholly between two neighbours, so that the chart does not bridge it.
std::vector<std::optional<timed_value>> chart_series(std::vector<timed_value> points, std::vector<time_gap> gaps);

// The lowest and highest value of each channel per time bucket: a chart of them shows every peak
// and every dip of a recording too long to plot whole. Buckets span the earliest to the latest time.
struct bucket {
  std::optional<timed_value> low;
  std::optional<timed_value> high;
};
using channel_buckets = std::array<std::vector<bucket>, 3>;
channel_buckets make_buckets(std::size_t count);
// `stamp`: the record's time, its civil_seconds and its place in the file (its value unused).
void add_to_buckets(channel_buckets& buckets, const recording_summary& recording, const results_record& record,
                    const timed_value& stamp);
// A channel's kept points, each bucket's low and high once.
std::vector<timed_value> bucket_points(const std::vector<bucket>& buckets);

// The time axis of a chart: from and to (Excel serial days), the step between labels (days) and
// the labels' date-time format, fitted to the span: round steps, labels at round times, seconds
// shown under an hour.
struct time_axis {
  double minimum = 0;
  double maximum = 0;
  double step = 0;
  std::string_view format;
};
time_axis fit_time_axis(long long earliest, long long latest);

// Excel's serial day number of civil seconds (days since 1899-12-30).
double excel_serial(long long seconds);
