// The figures of a recording computed from its records alone: intervals, gaps, a clock that goes
// back, means that neither cancel nor overflow, chart points in time order and the time axis.
#include "report/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A moment in January 2025. tm counts years from 1900 and months from 0, and nothing is normalised
// here, so the arguments must already be in range.
std::tm time_of(int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = 2025 - 1900;
  time.tm_mon = 0;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

// Records at these seconds after 2025-01-31 14:00:00, in file order, channel 1 holding `value`.
summary summarise(const std::vector<long long>& seconds, double value = 1.0) {
  summary totals;
  for (const long long offset : seconds) {
    // Offsets are turned into a time of day by hand: 7230 gives 50400 + 7230 = 57630 s, which is
    // 16:00:30 on the 31st.
    const long long at = 14 * 3600 + offset;
    add_to_summary(totals, {time_of(31 + static_cast<int>(at / 86400), static_cast<int>(at % 86400 / 3600),
                                    static_cast<int>(at % 3600 / 60), static_cast<int>(at % 60)),
                            {value, std::nullopt, std::nullopt}});
  }
  return totals;
}

// With an even number of intervals the median is the mean of the middle two: 1, 1, 2, 10 gives
// 1.5. Fewer than two records have no interval, hence no median and a longest of -1. Among equal
// intervals the first is kept: in 0, 5, 10, 15 the longest began at 0.
TEST(Summary, IntervalsMedianAndTheLongestWithWhenItBegan) {
  const struct {
    std::vector<long long> seconds;
    std::optional<double> median;
    long long longest;
    long long longest_after;  // seconds after 14:00:00
    long long duration;
  } cases[] = {
      {{0, 1, 2, 4, 14}, 1.5, 10, 4, 14},  // intervals 1, 1, 2, 10
      {{0}, std::nullopt, -1, 0, 0},       // one record
      {{}, std::nullopt, -1, 0, 0},        // no records
      {{0, 5, 10, 15}, 5.0, 5, 0, 15},
  };
  for (const auto& c : cases) {
    const summary totals = summarise(c.seconds);
    const std::string where = "records: " + std::to_string(c.seconds.size());
    EXPECT_EQ(median_interval(totals), c.median) << where;
    EXPECT_EQ(totals.recording.longest, c.longest) << where;
    // Without an interval there is no moment at which the longest began, so it is compared only
    // when there is one.
    if (c.longest > 0) {
      EXPECT_EQ(civil_seconds(totals.recording.longest_after) - civil_seconds(time_of(31, 14, 0, 0)), c.longest_after)
          << where;
    }
    EXPECT_EQ(totals.recording.latest.seconds - totals.recording.earliest.seconds, c.duration) << where;
  }
}

TEST(Summary, AClockSetBackCountsItsStepsAndSpansFromTheEarliestToTheLatest) {
  // An hour of records, then the clock goes back an hour (daylight-saving time ends), then on.
  const summary totals = summarise({0, 10, 3600, 3610, 10, 20, 3620, 3615});
  const recording_summary& recording = totals.recording;
  // The steps back are 3610 to 10, an hour, and 3620 to 3615, five seconds. Both are counted, and
  // the larger one is remembered with the records on either side of it.
  EXPECT_EQ(recording.backward_steps, 2u);
  EXPECT_EQ(recording.largest_step_back, 3600);
  EXPECT_EQ(recording.step_back_to.order, 4u);
  EXPECT_EQ(recording.step_back_from.seconds - recording.step_back_to.seconds, 3600);
  // `order` is a record's place in the file from 0. The latest time, 3620, is the seventh record's
  // and not the last one's, so the span cannot be taken from the file's two ends.
  EXPECT_EQ(recording.earliest.order, 0u);
  EXPECT_EQ(recording.latest.order, 6u);
  EXPECT_EQ(recording.latest.seconds - recording.earliest.seconds, 3620);
  EXPECT_TRUE(needs_ordered_chart(totals));
}

// Each case defeats a plain sum divided by the count. 1e16 + 1 rounds back to 1e16, so the first
// would give 0; two values of 1.7e308 add up to infinity; 0.1 + 0.2 + 0.3 comes out slightly above
// 0.6. The comparison is exact, so a mean that is off in the last digit fails.
TEST(Summary, MeansNeitherCancelNorOverflow) {
  const struct {
    std::vector<double> values;
    double mean;
  } cases[] = {
      {{1e16, 1, -1e16}, 1.0 / 3},
      {{1.7e308, 1.7e308}, 1.7e308},
      {{-1.7976931348623157e308, -1.7976931348623157e308}, -1.7976931348623157e308},
      {{0.1, 0.2, 0.3}, 0.2},
      {{5e-324}, 5e-324},
  };
  for (const auto& c : cases) {
    summary totals;
    // Every record has the same time, as only the values matter here. The third channel never gets
    // one, and its mean must be absent rather than 0.
    for (const double value : c.values) add_to_summary(totals, {time_of(31, 14, 0, 0), {value, value, std::nullopt}});
    EXPECT_EQ(channel_mean(totals.channels[0]), c.mean) << c.values[0];
    EXPECT_EQ(channel_mean(totals.channels[2]), std::nullopt);
  }
}

// The first case has intervals of 10, 10, 10, 7200 and 10 s: the median 10 gives a threshold of
// 100, which 7200 exceeds. In the last two the median is 0, so the floor of 10 s applies. An
// interval of exactly 10 s, from 2 to 12, is not yet a gap; the 11 s from 2 to 13 are.
TEST(Summary, GapsAreIntervalsOfMoreThanTenMediansAndAtLeastTenSeconds) {
  const struct {
    std::vector<long long> seconds;
    long long threshold;
    bool ordered_chart;
  } cases[] = {
      {{0, 10, 20, 30, 7230, 7240}, 100, true},  // a two-hour outage in a 10 s recording
      {{0, 10, 20, 30, 40, 50}, 100, false},
      {{0, 0, 0, 1, 1, 1, 2, 2, 12}, 10, false},  // period 0: several records a second
      {{0, 0, 0, 1, 1, 1, 2, 2, 13}, 10, true},
  };
  for (const auto& c : cases) {
    const summary totals = summarise(c.seconds);
    EXPECT_EQ(gap_threshold(totals), c.threshold) << c.seconds.back();
    EXPECT_EQ(needs_ordered_chart(totals), c.ordered_chart) << c.seconds.back();
  }
}

// The value repeats the order, and the calendar time stays empty because these tests look at the
// seconds alone.
timed_value point_at(long long seconds, std::size_t order) {
  return {static_cast<double>(order), {}, seconds, order};
}

// The chart's series as text: each point's seconds, "_" for an empty point.
std::string series_text(const std::vector<std::optional<timed_value>>& series) {
  std::string text;
  for (const auto& point : series) text += (point ? std::to_string(point->seconds) : "_") + " ";
  return text;
}

// Gaps are given as found in file order, while the points come out sorted by time, so a gap leaves
// an empty point only if no other record falls inside it. In the last case two gaps share the
// record at 5000, which stands alone between two empty points.
TEST(ChartSeries, PointsGoInTimeOrderWithAnEmptyPointAcrossEachGap) {
  const struct {
    std::vector<long long> seconds;  // in file order
    std::vector<time_gap> gaps;
    std::string series;
  } cases[] = {
      {{0, 10, 7210, 7220}, {{10, 7210}}, "0 10 _ 7210 7220 "},
      {{0, 10, 20}, {}, "0 10 20 "},
      {{3600, 3610, 0, 10}, {}, "0 10 3600 3610 "},  // the clock went back
      // A gap in file order that records after the clock went back fill: no empty point.
      {{0, 10, 7210, 100, 200, 7000}, {{10, 7210}}, "0 10 100 200 7000 7210 "},
      {{0, 10, 5000, 9000}, {{10, 5000}, {5000, 9000}}, "0 10 _ 5000 _ 9000 "},
  };
  for (const auto& c : cases) {
    std::vector<timed_value> points;
    for (std::size_t i = 0; i < c.seconds.size(); ++i) points.push_back(point_at(c.seconds[i], i));
    EXPECT_EQ(series_text(chart_series(points, c.gaps)), c.series);
  }
}

TEST(ChartSeries, GapsAreFoundBetweenConsecutiveRecordsOfTheFile) {
  // The finder carries the previous record from call to call, so records have to be passed in file
  // order. The threshold is fixed at 100 s here: steps of 10 s pass, and 14:00:20 to 16:00:20 is a
  // gap of 7200 s.
  gap_finder finder{.threshold = 100, .previous = {}, .next_opens_file = false, .gaps = {}};
  for (const int second : {0, 10, 20}) find_gaps(finder, civil_seconds(time_of(31, 14, 0, second)));
  find_gaps(finder, civil_seconds(time_of(31, 16, 0, 20)));
  find_gaps(finder, civil_seconds(time_of(31, 16, 0, 30)));
  ASSERT_EQ(finder.gaps.size(), 1u);
  EXPECT_EQ(finder.gaps[0].to - finder.gaps[0].from, 7200);

  // The next file of the same run: the 20 s before its first record are a gap, short as they are.
  finder.next_opens_file = true;
  find_gaps(finder, civil_seconds(time_of(31, 16, 0, 50)));
  // Ten seconds after the new file's first record there is no further gap: the flag holds for one
  // record and is then spent.
  find_gaps(finder, civil_seconds(time_of(31, 16, 1, 0)));
  ASSERT_EQ(finder.gaps.size(), 2u);
  EXPECT_EQ(finder.gaps[1].from, finder.gaps[0].to + 10);
  EXPECT_EQ(finder.gaps[1].to - finder.gaps[1].from, 20);
}

TEST(ChartSeries, BucketsOfARecordingWhoseClockWentBackSpanEveryRecord) {
  summary totals;
  std::vector<results_record> records;
  for (int i = 0; i < 100; ++i) records.push_back({time_of(31, 15, i / 60, i % 60), {double(i), {}, {}}});
  for (int i = 0; i < 100; ++i) records.push_back({time_of(31, 14, i / 60, i % 60), {double(-i), {}, {}}});
  // The totals have to be complete before the first record goes into a bucket, because the buckets
  // divide the span from the earliest to the latest record.
  for (const auto& record : records) add_to_summary(totals, record);
  // The span is 14:00:00 to 15:01:39, 3699 s, so each of the ten buckets covers about 370 s. Each
  // run of 100 s fits into one bucket: the first or the last.
  channel_buckets buckets = make_buckets(10);
  for (std::size_t i = 0; i < records.size(); ++i)
    add_to_buckets(buckets, totals.recording, records[i], {0, records[i].time, civil_seconds(records[i].time), i});
  // The later hour's records, first in the file, fill the last bucket; the earlier hour's the first.
  EXPECT_EQ(buckets[0].front().low->value, -99);
  EXPECT_EQ(buckets[0].back().high->value, 99);
  // Reducing the buckets to chart points must keep the extremes, or peaks would vanish from the
  // chart.
  const std::vector<timed_value> points = bucket_points(buckets[0]);
  double lowest = 0, highest = 0;
  for (const timed_value& point : points) {
    lowest = std::min(lowest, point.value);
    highest = std::max(highest, point.value);
  }
  EXPECT_EQ(lowest, -99);
  EXPECT_EQ(highest, 99);
}

// The step is the smallest round one that needs at most ten intervals, and the ends move outwards
// to its multiples. For 17 to 293 a step of 30 s gives 0 to 300, exactly ten. Three days from
// 08:00 at 12 hours start at the midnight before, -8 h, and end at noon. A single record has no
// span, so its axis is made one second long.
TEST(TimeAxis, FitsTheDataWithRoundStepsAndAFormatForTheSpan) {
  const long long eight = civil_seconds(time_of(31, 8, 0, 0));
  const struct {
    long long from;  // seconds after 08:00:00
    long long to;
    long long first_label;  // seconds after 08:00:00
    long long last_label;
    long long step;
    std::string_view format;
  } cases[] = {
      {0, 50, 0, 50, 5, "hh:mm:ss"},                                               // under a minute: labels every 5 s
      {17, 293, 0, 300, 30, "hh:mm:ss"},                                           // 08:00:17-08:04:53
      {0, 3599, 0, 3600, 600, "hh:mm:ss"},                                         // under an hour: seconds shown
      {0, 8 * 3600, 0, 8 * 3600, 3600, "hh:mm"},                                   // 08:00-16:00
      {1000, 1000, 1000, 1001, 1, "hh:mm:ss"},                                     // one record
      {0, 3 * 86400, -8 * 3600, 3 * 86400 + 4 * 3600, 43200, "yyyy-mm-dd hh:mm"},  // labels at 00:00 and 12:00
  };
  for (const auto& c : cases) {
    const time_axis axis = fit_time_axis(eight + c.from, eight + c.to);
    const std::string where = std::to_string(c.from) + ".." + std::to_string(c.to);
    EXPECT_DOUBLE_EQ(axis.minimum, excel_serial(eight + c.first_label)) << where;
    EXPECT_DOUBLE_EQ(axis.maximum, excel_serial(eight + c.last_label)) << where;
    // Serials count days, so the step is multiplied by 86400 to compare it in seconds.
    EXPECT_DOUBLE_EQ(axis.step * 86400, static_cast<double>(c.step)) << where;
    EXPECT_EQ(axis.format, c.format) << where;
    // The small allowance is for rounding in the division, since an axis may have exactly ten
    // intervals.
    EXPECT_LE((axis.maximum - axis.minimum) / axis.step, 10.0 + 1e-6) << where;
  }
}

TEST(TimeAxis, AnySpanGetsAtMostTenLabelsAtMultiplesOfTheStepAroundTheData) {
  // 08:13:07 is on no round minute or hour, so the lower end really has to move. The spans lie on
  // both sides of a minute and a day and reach 40 years, to cross from one step and format to the
  // next.
  const long long start = civil_seconds(time_of(31, 8, 13, 7));
  for (const long long span :
       {0LL, 7LL, 59LL, 61LL, 3601LL, 86399LL, 86401LL, 31LL * 86400, 400LL * 86400, 40LL * 365 * 86400}) {
    const time_axis axis = fit_time_axis(start, start + span);
    const double step = axis.step * 86400;
    EXPECT_LE(axis.minimum, excel_serial(start)) << span;
    EXPECT_GE(axis.maximum, excel_serial(start + span)) << span;
    EXPECT_LE((axis.maximum - axis.minimum) / axis.step, 10.0 + 1e-6) << span;
    // 25569 is the serial of 1970-01-01, so this is the axis start in seconds since then.
    const double from = (axis.minimum - 25569) * 86400;
    // remainder measures to the nearest multiple, on either side. A start that rounding put just
    // below one gives a tiny negative number, where fmod would give almost a whole step.
    EXPECT_NEAR(std::remainder(from, step), 0.0, 1e-3) << span;
  }
}

TEST(TimeAxis, ExcelSerialsOfKnownDays) {
  // Whole and half days are exact in a double, so equality can be asked for.
  EXPECT_EQ(excel_serial(civil_seconds(time_of(31, 0, 0, 0))), 45688.0);  // 2025-01-31
  EXPECT_EQ(excel_serial(civil_seconds(time_of(31, 12, 0, 0))), 45688.5);
}

}  // namespace
