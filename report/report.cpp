#include "report/report.h"

#include <fmt/core.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "report/summary.h"
#include "results/reader.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

std::string describe_workbook(int error) {
  switch (error) {
    case LXW_ERROR_CREATING_XLSX_FILE:
      return "не удаётся создать файл книги (нет прав или нет места?)";
    case LXW_ERROR_CREATING_TMPFILE:
      return "не удаётся записать временные файлы книги (во временной папке нет места?)";
    case LXW_ERROR_MEMORY_MALLOC_FAILED:
      return describe(errno_code(ENOMEM));
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE:
      return "не удаётся записать файл книги (нет места?)";
    default:
      return fmt::format("ошибка библиотеки libxlsxwriter {}", error);
  }
}

// A workbook that is given up is freed without being written; a finished one is closed instead.
struct workbook_discarder {
  void operator()(lxw_workbook* workbook) const {
    lxw_workbook_free(workbook);
  }
};
using workbook_ptr = std::unique_ptr<lxw_workbook, workbook_discarder>;

// Removes the temporary workbook on every way out but the one that renamed it.
struct partial_remover {
  void operator()(const fs::path* partial) const {
    std::error_code ignored;
    fs::remove(*partial, ignored);
  }
};
using partial_guard = std::unique_ptr<const fs::path, partial_remover>;

// The longest text a cell holds, and a chart's title or series name, in characters.
constexpr std::size_t max_cell_text = 32767;
constexpr std::size_t max_chart_text = 255;

void check(lxw_error error) {
  if (error != LXW_NO_ERROR) throw std::system_error(static_cast<int>(error), workbook_category());
}

// Something libxlsxwriter made: a null pointer is a failure, of memory or of a temporary file.
template <typename T>
T* check_made(T* made, lxw_error error = LXW_ERROR_MEMORY_MALLOC_FAILED) {
  if (!made) check(error);
  return made;
}

lxw_datetime excel_time(const std::tm& time) {
  return {time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
          time.tm_hour,        time.tm_min,     static_cast<double>(time.tm_sec)};
}

struct formats {
  lxw_format* header;
  lxw_format* date_time;
  lxw_format* duration;
  lxw_format* whole;
};

formats add_formats(lxw_workbook* workbook) {
  const auto add = [&] { return check_made(workbook_add_format(workbook)); };
  formats made{add(), add(), add(), add()};
  format_set_bold(made.header);
  format_set_num_format(made.date_time, "yyyy-mm-dd hh:mm:ss");
  format_set_num_format(made.duration, "[h]:mm:ss");
  format_set_num_format(made.whole, "0");
  return made;
}

// With constant memory each sheet keeps its rows in a temporary file from the start.
lxw_worksheet* add_sheet(lxw_workbook* workbook, const std::string& name) {
  return check_made(workbook_add_worksheet(workbook, name.c_str()), LXW_ERROR_CREATING_TMPFILE);
}

// A text cell; characters XML does not allow are replaced, and an overlong text is cut.
void write_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, std::string_view text, lxw_format* format) {
  check(worksheet_write_string(sheet, row, column, printable_within(text, max_cell_text).c_str(), format));
}

void write_number(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, double value, lxw_format* format) {
  check(worksheet_write_number(sheet, row, column, value, format));
}

void write_date_time(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, const std::tm& time, const formats& style) {
  lxw_datetime when = excel_time(time);
  check(worksheet_write_datetime(sheet, row, column, &when, style.date_time));
}

std::string data_sheet_name(std::size_t index) {
  return index == 0 ? "Данные" : fmt::format("Данные ({})", index + 1);
}

constexpr const char* points_sheet_name = "График (точки)";

// A data sheet with its header row written, frozen and filtered over its `rows` records.
lxw_worksheet* add_data_sheet(lxw_workbook* workbook, std::size_t index, std::size_t rows, const column_titles& titles,
                              const formats& style) {
  lxw_worksheet* sheet = add_sheet(workbook, data_sheet_name(index));
  check(worksheet_set_column(sheet, 0, 0, 20, style.date_time));
  for (lxw_col_t column = 1; column < 4; ++column) {
    const double width = std::clamp(static_cast<double>(titles[column].size()) * 0.6 + 4, 18.0, 60.0);
    check(worksheet_set_column(sheet, column, column, width, nullptr));
  }
  worksheet_freeze_panes(sheet, 1, 0);
  check(worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(rows), 3));
  for (lxw_col_t column = 0; column < 4; ++column) write_text(sheet, 0, column, titles[column], style.header);
  return sheet;
}

using chart_points = std::array<std::vector<std::optional<timed_value>>, 3>;

// The charted points of the three channels, each as a time column and a value column; an empty
// point is a pair of empty cells, which the chart shows as a gap.
void write_chart_points(lxw_worksheet* sheet, const chart_points& points, const column_titles& titles,
                        const formats& style) {
  for (lxw_col_t channel = 0; channel < 3; ++channel) {
    check(worksheet_set_column(sheet, 2 * channel, 2 * channel, 20, style.date_time));
    write_text(sheet, 0, 2 * channel, "Время", style.header);
    write_text(sheet, 0, 2 * channel + 1, titles[channel + 1], style.header);
  }
  std::size_t rows = 0;
  for (const auto& channel : points) rows = std::max(rows, channel.size());
  for (std::size_t row = 0; row < rows; ++row) {
    for (lxw_col_t channel = 0; channel < 3; ++channel) {
      if (row >= points[channel].size() || !points[channel][row]) continue;
      const timed_value& point = *points[channel][row];
      const auto at = static_cast<lxw_row_t>(row + 1);
      write_date_time(sheet, at, 2 * channel, point.time, style);
      write_number(sheet, at, 2 * channel + 1, point.value, nullptr);
    }
  }
  worksheet_hide(sheet);
}

// The rows one chart takes on "График", the gap below it included.
constexpr lxw_row_t chart_rows = 22;

// One chart per channel on "График", over the first data sheet or over the charted points, with
// a time axis fitted to the recording and empty cells shown as gaps.
void add_charts(lxw_workbook* workbook, lxw_worksheet* chart_sheet, const column_titles& titles,
                const std::array<std::size_t, 3>& point_counts, bool from_points, const recording_summary& recording) {
  const time_axis axis = fit_time_axis(recording.earliest.seconds, recording.latest.seconds);
  const std::string axis_format(axis.format);
  for (lxw_col_t channel = 0; channel < 3; ++channel) {
    lxw_chart* chart = check_made(workbook_add_chart(workbook, LXW_CHART_SCATTER_STRAIGHT));
    lxw_chart_series* series = check_made(chart_add_series(chart, nullptr, nullptr));
    const auto last_row = static_cast<lxw_row_t>(std::max<std::size_t>(point_counts[channel], 1));
    if (from_points) {
      chart_series_set_categories(series, points_sheet_name, 1, 2 * channel, last_row, 2 * channel);
      chart_series_set_values(series, points_sheet_name, 1, 2 * channel + 1, last_row, 2 * channel + 1);
    } else {
      chart_series_set_categories(series, data_sheet_name(0).c_str(), 1, 0, last_row, 0);
      chart_series_set_values(series, data_sheet_name(0).c_str(), 1, channel + 1, last_row, channel + 1);
    }
    const std::string title = printable_within(titles[channel + 1], max_chart_text);
    chart_series_set_name(series, title.c_str());
    chart_title_set_name(chart, title.c_str());
    chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
    chart_show_blanks_as(chart, LXW_CHART_BLANKS_AS_GAP);
    chart_axis_set_name(chart->x_axis, "Время");
    chart_axis_set_num_format(chart->x_axis, axis_format.c_str());
    chart_axis_set_min(chart->x_axis, axis.minimum);
    chart_axis_set_max(chart->x_axis, axis.maximum);
    chart_axis_set_major_unit(chart->x_axis, axis.step);
    // The time axis and its labels at the bottom of the plot, also when values go below zero.
    chart_axis_set_crossing_min(chart->y_axis);
    chart_axis_set_label_position(chart->x_axis, LXW_CHART_AXIS_LABEL_POSITION_LOW);
    lxw_chart_options placement{};
    placement.x_scale = 2.0;
    placement.y_scale = 1.4;
    check(worksheet_insert_chart_opt(chart_sheet, chart_rows * channel + 1, 1, chart, &placement));
  }
  // Printed, each chart whole on a page of its own.
  static lxw_row_t breaks[] = {chart_rows, 2 * chart_rows, 0};
  check(worksheet_set_h_pagebreaks(chart_sheet, breaks));
}

// Landscape and one page wide, so that a printed (or PDF) report shows the double-width charts
// and the summary's columns whole.
void set_landscape_page(lxw_worksheet* sheet) {
  worksheet_set_landscape(sheet);
  worksheet_fit_to_pages(sheet, 1, 0);
}

// A results file of the workbook, as its first reading found it.
struct source {
  fs::path path;
  results_scan scan;
  summary totals;
};

// Below the figures of a workbook made of several files: each file with its start, end and records,
// then each break between two files with when it began and ended and how long it lasted.
void write_files_and_breaks(lxw_worksheet* sheet, const std::vector<source>& sources, const formats& style) {
  lxw_row_t row = 24;
  const auto write_heading = [&](std::initializer_list<const char*> titles) {
    lxw_col_t column = 0;
    for (const char* title : titles) write_text(sheet, row, column++, title, style.header);
    ++row;
  };
  write_heading({"Файл", "Начало", "Конец", "Записей"});
  for (const source& file : sources) {
    write_text(sheet, row, 0, utf8_path(file.path.filename()), nullptr);
    if (file.totals.records > 0) {
      write_date_time(sheet, row, 1, file.totals.recording.earliest.time, style);
      write_date_time(sheet, row, 2, file.totals.recording.latest.time, style);
    }
    write_number(sheet, row++, 3, static_cast<double>(file.scan.records), style.whole);
  }
  ++row;
  write_heading({"Перерывы между файлами", "Начало", "Конец", "Длительность"});
  const source* before = nullptr;
  std::size_t breaks = 0;
  for (const source& file : sources) {
    if (file.totals.records == 0) continue;
    const timed_value& resumed = file.totals.recording.earliest;
    if (before && resumed.seconds > before->totals.recording.latest.seconds) {
      const timed_value& ended = before->totals.recording.latest;
      write_text(sheet, row, 0, fmt::format("Перерыв {}", ++breaks), nullptr);
      write_date_time(sheet, row, 1, ended.time, style);
      write_date_time(sheet, row, 2, resumed.time, style);
      write_number(sheet, row++, 3, static_cast<double>(resumed.seconds - ended.seconds) / 86400, style.duration);
    }
    before = &file;
  }
}

// The recording as a whole: its span and intervals, and where its clock went back.
void write_recording_figures(lxw_worksheet* sheet, const summary& totals, const formats& style) {
  write_text(sheet, 11, 0, "Запись", style.header);
  if (totals.records == 0) return;
  const recording_summary& recording = totals.recording;
  const auto write_time = [&](lxw_row_t row, const char* label, const std::tm& time) {
    write_text(sheet, row, 0, label, nullptr);
    write_date_time(sheet, row, 1, time, style);
  };
  const auto write_figure = [&](lxw_row_t row, const char* label, double number, lxw_format* format) {
    write_text(sheet, row, 0, label, nullptr);
    write_number(sheet, row, 1, number, format);
  };
  write_time(12, "Начало", recording.earliest.time);
  write_time(13, "Конец", recording.latest.time);
  write_figure(14, "Длительность", static_cast<double>(recording.latest.seconds - recording.earliest.seconds) / 86400,
               style.duration);
  if (const auto median = median_interval(totals)) {
    write_figure(15, "Медианный интервал между записями, с", *median, nullptr);
    write_figure(16, "Наибольший интервал между записями, с", static_cast<double>(recording.longest), style.whole);
    write_time(17, "Наибольший интервал начался", recording.longest_after);
  }
  if (recording.backward_steps == 0) return;
  // A clock set back (the end of daylight-saving time, say): where and by how much.
  write_figure(18, "Время в файле идёт назад, раз", static_cast<double>(recording.backward_steps), style.whole);
  write_figure(19, "Наибольший шаг времени назад, с", static_cast<double>(recording.largest_step_back), style.whole);
  write_figure(20, "Наибольший шаг назад: номер записи", static_cast<double>(recording.step_back_to.order + 1),
               style.whole);
  write_time(21, "Наибольший шаг назад: время до него", recording.step_back_from.time);
  write_time(22, "Наибольший шаг назад: время после него", recording.step_back_to.time);
}

void write_summary(lxw_worksheet* sheet, const std::vector<source>& sources, const summary& totals,
                   const column_titles& titles, const formats& style) {
  check(worksheet_set_column(sheet, 0, 0, 42, nullptr));
  check(worksheet_set_column(sheet, 1, 3, 24, nullptr));
  if (sources.size() == 1) {
    write_text(sheet, 0, 0, "Файл результатов", style.header);
    write_text(sheet, 0, 1, utf8_path(sources[0].path.filename()), nullptr);
  } else {
    write_text(sheet, 0, 0, "Файлов результатов", style.header);
    write_number(sheet, 0, 1, static_cast<double>(sources.size()), style.whole);
  }
  for (lxw_col_t column = 1; column < 4; ++column) write_text(sheet, 2, column, titles[column], style.header);

  const auto write_row = [&](lxw_row_t row, const char* label, auto&& cell) {
    write_text(sheet, row, 0, label, nullptr);
    for (lxw_col_t channel = 0; channel < 3; ++channel) cell(row, channel + 1, totals.channels[channel]);
  };
  const auto when = [&](lxw_row_t row, lxw_col_t column, const std::optional<timed_value>& point) {
    if (point) write_date_time(sheet, row, column, point->time, style);
  };
  const auto value = [&](lxw_row_t row, lxw_col_t column, const std::optional<timed_value>& point) {
    if (point) write_number(sheet, row, column, point->value, nullptr);
  };
  write_row(3, "Записей", [&](lxw_row_t row, lxw_col_t column, const channel_summary&) {
    write_number(sheet, row, column, static_cast<double>(totals.records), style.whole);
  });
  write_row(4, "Пропущено значений", [&](lxw_row_t row, lxw_col_t column, const channel_summary& channel) {
    write_number(sheet, row, column, static_cast<double>(channel.missing), style.whole);
  });
  write_row(5, "Минимум", [&](lxw_row_t r, lxw_col_t c, const channel_summary& ch) { value(r, c, ch.minimum); });
  write_row(6, "Время минимума", [&](lxw_row_t r, lxw_col_t c, const channel_summary& ch) { when(r, c, ch.minimum); });
  write_row(7, "Максимум", [&](lxw_row_t r, lxw_col_t c, const channel_summary& ch) { value(r, c, ch.maximum); });
  write_row(8, "Время максимума", [&](lxw_row_t r, lxw_col_t c, const channel_summary& ch) { when(r, c, ch.maximum); });
  write_row(9, "Среднее", [&](lxw_row_t row, lxw_col_t column, const channel_summary& channel) {
    if (const auto mean = channel_mean(channel)) write_number(sheet, row, column, *mean, nullptr);
  });
  write_recording_figures(sheet, totals, style);
  // Rows are written in order (the sheet streams them to its file), so the list comes last.
  if (sources.size() > 1) write_files_and_breaks(sheet, sources, style);
}

// Writes the rows that each sheet still holds in memory to its temporary file and checks that
// every row reached it: libxlsxwriter does not report a temporary file that ran out of space.
void flush_sheets(const std::vector<lxw_worksheet*>& sheets) {
  for (lxw_worksheet* sheet : sheets) {
    lxw_worksheet_write_single_row(sheet);
    if (std::fflush(sheet->optimize_tmpfile) != 0 || std::ferror(sheet->optimize_tmpfile)) {
      check(LXW_ERROR_CREATING_TMPFILE);
    }
  }
}

// Restores the working folder it was made with.
struct folder_restorer {
  void operator()(fs::path* previous) const {
    std::error_code ignored;
    fs::current_path(*previous, ignored);
    delete previous;
  }
};

// Writes the workbook to `name`, a plain ASCII name, in `folder`. libxlsxwriter opens its file
// with the C library's narrow fopen, which on Windows cannot name every folder (a Cyrillic one
// outside the system's code page), so the folder is made current for that moment.
void close_workbook(workbook_ptr workbook, const fs::path& folder) {
  std::unique_ptr<fs::path, folder_restorer> back(new fs::path(fs::current_path()));
  std::error_code error;
  fs::current_path(folder, error);
  if (error) check(LXW_ERROR_CREATING_XLSX_FILE);
  check(workbook_close(workbook.release()));
}

// What the second reading gathers for the charts.
struct chart_gathering {
  bool reduced = false;      // a min/max reduction per time bucket
  bool from_points = false;  // charted from the points sheet rather than the data sheet
  channel_buckets buckets;
  std::array<std::vector<timed_value>, 3> every_point;  // when charted whole from the points sheet
  gap_finder gaps;
};

chart_gathering plan_charts(const summary& totals, const std::vector<source>& sources) {
  const auto has_records = [](const source& file) { return file.totals.records > 0; };
  chart_gathering plan;
  plan.reduced = totals.records > charted_records_limit;
  plan.from_points =
      plan.reduced || needs_ordered_chart(totals) || std::count_if(sources.begin(), sources.end(), has_records) > 1;
  if (plan.reduced) plan.buckets = make_buckets(chart_buckets);
  plan.gaps.threshold = gap_threshold(totals);
  return plan;
}

void gather_for_charts(chart_gathering& plan, const recording_summary& recording, const results_record& record,
                       std::size_t order) {
  if (!plan.from_points) return;
  const timed_value stamp{0, record.time, civil_seconds(record.time), order};
  find_gaps(plan.gaps, stamp.seconds);
  if (plan.reduced) {
    add_to_buckets(plan.buckets, recording, record, stamp);
    return;
  }
  for (std::size_t channel = 0; channel < 3; ++channel) {
    if (record.values[channel])
      plan.every_point[channel].push_back({*record.values[channel], record.time, stamp.seconds, order});
  }
}

chart_points charted_points(const chart_gathering& plan) {
  chart_points points;
  for (std::size_t channel = 0; channel < 3; ++channel) {
    points[channel] =
        chart_series(plan.reduced ? bucket_points(plan.buckets[channel]) : plan.every_point[channel], plan.gaps.gaps);
  }
  return points;
}

// Reads the files one after another, each up to its limit (to its end when `limits` is empty),
// handing every complete record with its file's index to `on_record`; `on_progress` gets the share
// of all their bytes read. Their scans, in order.
std::vector<results_scan> read_in_turn(const std::vector<fs::path>& files, const std::vector<std::uint64_t>& limits,
                                       const std::function<void(std::size_t, const results_record&)>& on_record,
                                       const std::function<void(double)>& on_progress) {
  double total_bytes = 0;
  for (const fs::path& file : files) {
    std::error_code size_error;
    total_bytes += static_cast<double>(fs::file_size(file, size_error));
  }
  total_bytes = std::max(1.0, total_bytes);
  std::vector<results_scan> scans;
  double bytes_before = 0;
  for (std::size_t index = 0; index < files.size(); ++index) {
    scans.push_back(read_results_file(
        files[index], [&](const results_record& record) { on_record(index, record); },
        limits.empty() ? UINT64_MAX : limits[index],
        [&](std::uint64_t bytes) { on_progress((bytes_before + static_cast<double>(bytes)) / total_bytes); }));
    bytes_before += static_cast<double>(scans.back().complete_bytes);
  }
  return scans;
}

std::vector<fs::path> paths_of(const std::vector<source>& sources) {
  std::vector<fs::path> paths;
  for (const source& file : sources) paths.push_back(file.path);
  return paths;
}

std::vector<std::uint64_t> complete_sizes_of(const std::vector<source>& sources) {
  std::vector<std::uint64_t> sizes;
  for (const source& file : sources) sizes.push_back(file.scan.complete_bytes);
  return sizes;
}

// Files in time order: by their earliest record; files without records last.
bool starts_earlier(const source& a, const source& b) {
  if (a.totals.records == 0 || b.totals.records == 0) return a.totals.records > b.totals.records;
  return a.totals.recording.earliest.seconds < b.totals.recording.earliest.seconds;
}

// One workbook holds the records of one set of sensors: every file's header is the first one's.
void check_same_sensors(const source& first, const source& file) {
  if (file.scan.titles == first.scan.titles) return;
  std::size_t column = 0;
  while (file.scan.titles[column] == first.scan.titles[column]) ++column;
  throw std::runtime_error(
      fmt::format("{}: заголовок не совпадает с заголовком {} (столбец {}: {} вместо {}); в одну книгу сводятся только "
                  "файлы одних и тех же датчиков, книга не создана",
                  printable_file_name(file.path), printable_file_name(first.path), column + 1,
                  quote_value(file.scan.titles[column]), quote_value(first.scan.titles[column])));
}

// Refuses a workbook that could not be made where it is named, saying what stands in the way.
void check_workbook_place(const fs::path& workbook, const std::string& name) {
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(workbook, error))) {
    throw std::runtime_error(name + ": это папка; назовите файл книги, например " + name + "/запись.xlsx");
  }
  const fs::path folder = workbook.parent_path();
  if (folder.empty()) return;
  const fs::file_status place = fs::status(folder, error);
  const std::string folder_name = printable(utf8_path(folder));
  if (!fs::exists(place)) throw std::runtime_error(fmt::format("{}: папки {} нет", name, folder_name));
  if (!fs::is_directory(place))
    throw std::runtime_error(fmt::format("{}: {} — это файл, а не папка", name, folder_name));
}

// The time span of a file's records, for a message.
std::string span_text(const source& file) {
  return format_time_stamp(file.totals.recording.earliest.time) + " — " +
         format_time_stamp(file.totals.recording.latest.time);
}

// One record, one row: refuses a file named twice (by what it is, not how it is spelled) and files
// whose records overlap in time (other benches with the same sensors, say). `sources` in time order.
void check_one_row_per_record(const std::vector<source>& sources) {
  const auto same_summary = [](const source& a, const source& b) {
    return a.scan.records == b.scan.records && a.scan.complete_bytes == b.scan.complete_bytes;
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (std::size_t j = i + 1; j < sources.size(); ++j) {
      std::error_code error;
      if (same_summary(sources[i], sources[j]) && fs::equivalent(sources[i].path, sources[j].path, error)) {
        throw std::runtime_error(
            fmt::format("{} и {} — один и тот же файл; назовите каждый файл один раз, книга не создана",
                        printable(utf8_path(sources[i].path)), printable(utf8_path(sources[j].path))));
      }
    }
  }
  const source* latest_end = nullptr;
  for (const source& file : sources) {
    if (file.totals.records == 0) continue;
    // Files of one recording follow each other: one that begins in the second another ends is not one of them.
    if (latest_end && file.totals.recording.earliest.seconds <= latest_end->totals.recording.latest.seconds) {
      throw std::runtime_error(
          fmt::format("{} ({}) и {} ({}) перекрываются по времени: в одну книгу сводятся файлы одной записи, идущие "
                      "друг за другом, книга не создана",
                      printable_file_name(latest_end->path), span_text(*latest_end), printable_file_name(file.path),
                      span_text(file)));
    }
    if (!latest_end || file.totals.recording.latest.seconds > latest_end->totals.recording.latest.seconds) {
      latest_end = &file;
    }
  }
}

// A module's name as a line says it: its id alone on the one link ("2"), its whole name on a link
// of several ("boiler-id1").
std::string shown_module(const std::string& name) {
  const bool plain_id = name.starts_with("id") && name.find('-') == std::string::npos;
  return plain_id ? name.substr(2) : name;
}

// One workbook holds the records of one module: files whose names say different modules are
// refused before anything is read.
void check_same_module(const std::vector<fs::path>& files) {
  const fs::path* first = nullptr;
  std::optional<std::string> first_module;
  for (const fs::path& file : files) {
    const std::optional<std::string> module = module_of_results_file(utf8_path(file.filename()));
    if (!module) continue;
    if (!first) {
      first = &file;
      first_module = module;
    } else if (module != first_module) {
      throw std::runtime_error(fmt::format(
          "{} записан модулем {}, а {} — модулем {}: в одну книгу сводятся файлы одного модуля, книга не создана",
          printable_file_name(*first), shown_module(*first_module), printable_file_name(file), shown_module(*module)));
    }
  }
}

// The files of a workbook in time order, each with its summary, and the summary of them all.
struct run_reading {
  std::vector<source> sources;
  summary totals;
};

// Reads every file, checking each record, and gathers the summaries: the run's in the order given,
// which is mostly time order already (results_*.csv sorts so), else once more in time order.
// `on_progress` gets the share done, 0..1.
run_reading read_run(const std::vector<fs::path>& files, const std::function<void(double)>& on_progress) {
  if (files.empty()) throw std::runtime_error("не названо ни одного файла результатов");
  check_same_module(files);
  run_reading run{std::vector<source>(files.size()), {}};
  const double first_share = files.size() > 1 ? 2.0 / 3 : 1.0;  // one file is always in order
  const std::vector<results_scan> scans = read_in_turn(
      files, {},
      [&](std::size_t file, const results_record& record) {
        add_to_summary(run.sources[file].totals, record);
        if (files.size() > 1) add_to_summary(run.totals, record);
      },
      [&](double done) { on_progress(done * first_share); });
  if (files.size() == 1) run.totals = run.sources[0].totals;
  for (std::size_t file = 0; file < files.size(); ++file) {
    run.sources[file].path = files[file];
    run.sources[file].scan = scans[file];
    check_same_sensors(run.sources.front(), run.sources[file]);
  }
  const bool in_order = std::is_sorted(run.sources.begin(), run.sources.end(), starts_earlier);
  if (!in_order) std::stable_sort(run.sources.begin(), run.sources.end(), starts_earlier);
  check_one_row_per_record(run.sources);
  if (in_order) return run;
  run.totals = {};
  read_in_turn(
      paths_of(run.sources), complete_sizes_of(run.sources),
      [&](std::size_t, const results_record& record) { add_to_summary(run.totals, record); },
      [&](double done) { on_progress(first_share + done * (1 - first_share)); });
  return run;
}

}  // namespace

const std::error_category& workbook_category() {
  static const described_category category("libxlsxwriter", describe_workbook);
  return category;
}

fs::path workbook_path(const fs::path& results_file) {
  fs::path workbook = results_file;
  return workbook.replace_extension(".xlsx");
}

conversion convert_results_file(const fs::path& results_file, const std::function<void(double)>& on_progress) {
  return convert_results_files({results_file}, workbook_path(results_file), on_progress);
}

conversion convert_results_files(const std::vector<fs::path>& results_files, const fs::path& workbook_file,
                                 const std::function<void(double)>& on_progress) {
  const auto report_progress = [&](double done) {
    if (on_progress) on_progress(std::min(1.0, done));
  };

  const std::string workbook_name = printable(utf8_path(workbook_file));
  check_workbook_place(workbook_file, workbook_name);
  // Every record is checked before any workbook exists.
  const run_reading run = read_run(results_files, [&](double done) { report_progress(done / 2); });
  const std::vector<source>& sources = run.sources;
  const summary& totals = run.totals;

  conversion done{workbook_file, 0, false};
  for (const source& file : sources) {
    done.records += file.scan.records;
    done.incomplete_tail = done.incomplete_tail || file.scan.incomplete_tail;
  }
  const column_titles& titles = sources.front().scan.titles;
  const fs::path folder = fs::absolute(done.workbook).parent_path();
  // A name no other user can guess; libxlsxwriter creates it only new, never through a link.
  const std::string partial_name = fmt::format("kalmeno-report-{:016x}.xlsx.part", unpredictable_number());
  const fs::path partial = folder / partial_name;
  const partial_guard remove_partial(&partial);
  try {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.use_zip64 = LXW_TRUE;
    workbook_ptr workbook(check_made(workbook_new_opt(partial_name.c_str(), &options)));
    const formats style = add_formats(workbook.get());

    const std::size_t sheet_count =
        std::max<std::size_t>(1, (done.records + records_per_sheet - 1) / records_per_sheet);
    std::vector<lxw_worksheet*> data_sheets;
    for (std::size_t index = 0; index < sheet_count; ++index) {
      const std::size_t rows =
          std::min(records_per_sheet, done.records - std::min(done.records, index * records_per_sheet));
      data_sheets.push_back(add_data_sheet(workbook.get(), index, rows, titles, style));
    }
    lxw_worksheet* chart_sheet = add_sheet(workbook.get(), "График");
    lxw_worksheet* summary_sheet = add_sheet(workbook.get(), "Сводка");
    set_landscape_page(chart_sheet);
    set_landscape_page(summary_sheet);

    // Last reading, up to where the first one ended: every record onto the data sheets.
    chart_gathering plan = plan_charts(totals, sources);
    std::size_t order = 0;
    std::size_t current_file = 0;
    read_in_turn(
        paths_of(sources), complete_sizes_of(sources),
        [&](std::size_t file, const results_record& record) {
          if (file != current_file) plan.gaps.next_opens_file = true;
          current_file = file;
          lxw_worksheet* sheet = data_sheets[order / records_per_sheet];
          const auto row = static_cast<lxw_row_t>(order % records_per_sheet + 1);
          write_date_time(sheet, row, 0, record.time, style);
          for (lxw_col_t channel = 0; channel < 3; ++channel) {
            if (record.values[channel]) write_number(sheet, row, channel + 1, *record.values[channel], nullptr);
          }
          gather_for_charts(plan, totals.recording, record, order);
          ++order;
        },
        [&](double part) { report_progress(0.5 + part / 2); });

    std::vector<lxw_worksheet*> sheets = data_sheets;
    sheets.insert(sheets.end(), {chart_sheet, summary_sheet});
    std::array<std::size_t, 3> point_counts{};
    point_counts.fill(totals.records);
    if (plan.from_points) {
      const chart_points points = charted_points(plan);
      for (std::size_t channel = 0; channel < 3; ++channel) point_counts[channel] = points[channel].size();
      sheets.push_back(add_sheet(workbook.get(), points_sheet_name));
      write_chart_points(sheets.back(), points, titles, style);
    }
    if (totals.records > 0) {
      add_charts(workbook.get(), chart_sheet, titles, point_counts, plan.from_points, totals.recording);
    } else {
      write_text(chart_sheet, 0, 0, "В файле нет записей.", nullptr);
    }
    write_summary(summary_sheet, sources, totals, titles, style);
    worksheet_activate(chart_sheet);
    flush_sheets(sheets);
    close_workbook(std::move(workbook), folder);
  } catch (const std::system_error& e) {
    if (e.code().category() != workbook_category()) throw;
    throw std::runtime_error(fmt::format("{}: {}", workbook_name, describe(e.code())));
  }
  // The last chance to stop: after it the old workbook is replaced.
  report_progress(1.0);
  std::error_code renamed;
  fs::rename(partial, done.workbook, renamed);
  if (renamed) {
    throw std::runtime_error(fmt::format("{}: не удаётся заменить книгу ({}); если она открыта в Excel, закройте её",
                                         workbook_name, describe(renamed)));
  }
  return done;
}

std::vector<fs::path> files_to_convert(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    throw std::runtime_error(
        fmt::format("не удаётся прочитать папку {}: {}", printable(utf8_path(folder)), describe(error)));
  }
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = utf8_path(entry.path().filename());
    if (!entry.is_regular_file(error) || !is_results_file_name(name)) continue;
    std::error_code missing;
    const auto workbook_time = fs::last_write_time(workbook_path(entry.path()), missing);
    if (missing || workbook_time < entry.last_write_time(error)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}
