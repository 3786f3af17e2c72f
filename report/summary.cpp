/*
 * Reduces a recording to figures and chart points in two passes over its records. The first pass
 * feeds add_to_summary in file order, which fills the counts, extremes, sums and intervals.
 * find_gaps and add_to_buckets belong to a second pass, because the gap threshold and the bucket
 * span come from the finished totals. chart_series then joins the kept points with the gaps, and
 * fit_time_axis picks the scale from the earliest and latest times.
 */
#include "report/summary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <utility>

namespace {

// Gaps kept for the charts; a recording with more is broken up beyond what a chart can show.
constexpr std::size_t max_gaps = 10000;

void add_value(channel_summary& channel, const timed_value& point) {
  ++channel.present;
  if (!channel.minimum || point.value < channel.minimum->value) channel.minimum = point;
  if (!channel.maximum || point.value > channel.maximum->value) channel.maximum = point;
  const long double value = point.value;
  const long double total = channel.sum + value;
  // Recovers the low digits that the addition rounded away, starting from the larger operand. With
  // sum 1e40 and value 1 the total stays 1e40, and compensation gains the lost 1.
  channel.compensation +=
      std::fabs(channel.sum) >= std::fabs(value) ? (channel.sum - total) + value : (value - total) + channel.sum;
  channel.sum = total;
}

// Equal stamps count as a forward interval of 0. Since longest starts at -1, even a first interval
// of 0 is recorded; later ties keep the first place found.
void add_interval(recording_summary& recording, const timed_value& stamp) {
  const long long interval = stamp.seconds - recording.previous.seconds;
  if (interval >= 0) {
    ++recording.intervals[interval];
    if (interval > recording.longest) {
      recording.longest = interval;
      recording.longest_after = recording.previous.time;
    }
    return;
  }
  ++recording.backward_steps;
  if (-interval > recording.largest_step_back) {
    recording.largest_step_back = -interval;
    recording.step_back_from = recording.previous;
    recording.step_back_to = stamp;
  }
}

// Division truncates toward zero, so a negative remainder needs one step more: -1 with step 60
// gives quotient 0, then -60.
long long floor_to(long long seconds, long long step) {
  const long long quotient = seconds / step;
  return (quotient - (seconds % step < 0 ? 1 : 0)) * step;
}

// Steps between time labels, in seconds: round ones, from a second to a year.
constexpr long long label_steps[] = {1,      2,      5,       10,      15,      30,       60,      120,   300,
                                     600,    900,    1800,    3600,    7200,    10800,    21600,   43200, 86400,
                                     172800, 604800, 1209600, 2592000, 7776000, 15552000, 31536000};
// Limits the steps between labels, so an axis can carry eleven labels counting both ends.
constexpr long long most_labels = 10;

}  // namespace

void add_to_summary(summary& totals, const results_record& record) {
  const timed_value stamp{0, record.time, civil_seconds(record.time), totals.records};
  recording_summary& recording = totals.recording;
  if (totals.records == 0) {
    recording.earliest = recording.latest = stamp;
  } else {
    if (stamp.seconds < recording.earliest.seconds) recording.earliest = stamp;
    if (stamp.seconds > recording.latest.seconds) recording.latest = stamp;
    // Must run before previous is replaced below, as it measures the interval from that record.
    add_interval(recording, stamp);
  }
  recording.previous = stamp;
  for (std::size_t channel = 0; channel < 3; ++channel) {
    if (record.values[channel]) {
      add_value(totals.channels[channel], {*record.values[channel], record.time, stamp.seconds, totals.records});
    } else {
      ++totals.channels[channel].missing;
    }
  }
  ++totals.records;
}

std::optional<double> channel_mean(const channel_summary& channel) {
  if (channel.present == 0) return std::nullopt;
  // Divides before narrowing to double: the sum may exceed a double's range where the mean does
  // not.
  return static_cast<double>((channel.sum + channel.compensation) / static_cast<long double>(channel.present));
}

// The map is ordered by interval, so subtracting its counts one by one finds a position without
// listing every interval. For {1: 2 times, 3: 2 times}, positions 1 and 2 hold 1 and 3, and the
// median is 2.
std::optional<double> median_interval(const summary& totals) {
  const auto& intervals = totals.recording.intervals;
  std::size_t count = 0;
  for (const auto& [interval, times] : intervals) count += times;
  if (count == 0) return std::nullopt;
  // The middle one, or the mean of the two middle ones.
  const auto at = [&](std::size_t index) {
    for (const auto& [interval, times] : intervals) {
      if (index < times) return static_cast<double>(interval);
      index -= times;
    }
    return 0.0;
  };
  return count % 2 ? at(count / 2) : (at(count / 2 - 1) + at(count / 2)) / 2;
}

// Never below 10, whether the median is 0 or there is none; a median of 2.5 gives 25.
long long gap_threshold(const summary& totals) {
  const std::optional<double> median = median_interval(totals);
  return static_cast<long long>(10 * std::max(1.0, median.value_or(1.0)));
}

bool needs_ordered_chart(const summary& totals) {
  return totals.recording.backward_steps > 0 || totals.recording.longest > gap_threshold(totals);
}

void find_gaps(gap_finder& finder, long long seconds) {
  // The flag is cleared even if no gap is stored, so it affects one record only. A file that opens
  // at or before the previous time adds no gap.
  const bool opens_file = std::exchange(finder.next_opens_file, false);
  if (finder.previous && finder.gaps.size() < max_gaps &&
      (seconds - *finder.previous > finder.threshold || (opens_file && seconds > *finder.previous))) {
    finder.gaps.push_back({*finder.previous, seconds});
  }
  // Moves on after backward steps and once max_gaps is reached too, so the next interval is still
  // between neighbours.
  finder.previous = seconds;
}

std::vector<std::optional<timed_value>> chart_series(std::vector<timed_value> points, std::vector<time_gap> gaps) {
  const auto by_time = [](const timed_value& a, const timed_value& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.order < b.order;
  };
  std::sort(points.begin(), points.end(), by_time);
  // This order lets first_open move only forward as the points advance.
  std::sort(gaps.begin(), gaps.end(), [](const time_gap& a, const time_gap& b) { return a.from < b.from; });

  std::vector<std::optional<timed_value>> series;
  auto first_open = gaps.begin();  // gaps that begin before the current point can no longer lie ahead
  for (const timed_value& point : points) {
    if (!series.empty()) {
      // An empty point is only ever followed by a point, so the last one here is a point.
      const long long before = series.back()->seconds;
      while (first_open != gaps.end() && first_open->from < before) ++first_open;
      // After a backward step gaps can overlap, so one that ends too late does not stop the
      // search: a later, shorter one may still fit. One empty point is enough to break the line.
      for (auto gap = first_open; gap != gaps.end() && gap->from <= point.seconds; ++gap) {
        if (gap->to <= point.seconds) {
          series.emplace_back();
          break;
        }
      }
    }
    series.emplace_back(point);
  }
  return series;
}

channel_buckets make_buckets(std::size_t count) {
  channel_buckets buckets;
  for (auto& channel : buckets) channel.resize(count);
  return buckets;
}

void add_to_buckets(channel_buckets& buckets, const recording_summary& recording, const results_record& record,
                    const timed_value& stamp) {
  const long long seconds = stamp.seconds;
  // The added second keeps the divisor above zero when all stamps are equal, and puts the latest
  // time in the last bucket: for times 0 to 9 and 5 buckets, 9 * 5 / 10 = 4.
  const long long span = recording.latest.seconds - recording.earliest.seconds + 1;
  for (std::size_t channel = 0; channel < 3; ++channel) {
    if (!record.values[channel]) continue;
    const auto count = static_cast<long long>(buckets[channel].size());
    const auto index =
        static_cast<std::size_t>(std::clamp((seconds - recording.earliest.seconds) * count / span, 0LL, count - 1));
    const timed_value point{*record.values[channel], stamp.time, seconds, stamp.order};
    bucket& slot = buckets[channel][index];
    if (!slot.low || point.value < slot.low->value) slot.low = point;
    if (!slot.high || point.value > slot.high->value) slot.high = point;
  }
}

std::vector<timed_value> bucket_points(const std::vector<bucket>& buckets) {
  std::vector<timed_value> points;
  for (const bucket& slot : buckets) {
    // low and high are always set together, so testing one is enough.
    if (!slot.low) continue;
    points.push_back(*slot.low);
    // The same order means one record is both extremes. Low goes before high whatever their times;
    // chart_series sorts them.
    if (slot.low->order != slot.high->order) points.push_back(*slot.high);
  }
  return points;
}

time_axis fit_time_axis(long long earliest, long long latest) {
  // The smallest round step whose labels, at its multiples around the data, are few enough.
  long long step = 0, from = 0, to = 0;
  // to == from holds at the start, which enters the loop before step, still 0, can divide. For 125
  // to 700, step 30 spans 120 to 720 in 20 steps, too many; step 60 needs 10 and is taken.
  for (std::size_t i = 0; to == from || (to - from) / step > most_labels; ++i) {
    step = i < std::size(label_steps) ? label_steps[i] : step * 2;  // beyond a year: doubling
    from = floor_to(earliest, step);
    // Rounds up by flooring the negated time.
    to = -floor_to(-latest, step);
    // Both ends fall together when all times equal one multiple; the axis still needs a width.
    if (to == from) to += step;
  }
  const long long span = latest - earliest;
  const std::string_view format = span < 3600    ? "hh:mm:ss"
                                  : span < 86400 ? "hh:mm"
                                  : step < 86400 ? "yyyy-mm-dd hh:mm"
                                                 : "yyyy-mm-dd";
  return {excel_serial(from), excel_serial(to), static_cast<double>(step) / 86400, format};
}

double excel_serial(long long seconds) {
  // 1970-01-01 is Excel's day 25569.
  return static_cast<double>(seconds) / 86400 + 25569;
}
