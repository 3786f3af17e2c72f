#include "report/report.h"

#include <fmt/core.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "record/record.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

// A workbook that is given up is freed without being written; a finished one is closed instead.
struct workbook_discarder {
  void operator()(lxw_workbook* workbook) const {
    lxw_workbook_free(workbook);
  }
};
using workbook_ptr = std::unique_ptr<lxw_workbook, workbook_discarder>;

std::string describe_error_code(const std::error_code& error) {
#ifdef _WIN32
  if (error.category() == std::system_category())
    return describe_windows_error(static_cast<unsigned long>(error.value()));
#endif
  return describe_system_error(error.value());
}

// Seconds since 1970-01-01 00:00:00 of the calendar fields as they stand (local wall-clock time).
long long civil_seconds(const std::tm& time) {
  using namespace std::chrono;
  const sys_days day{year{time.tm_year + 1900} / (time.tm_mon + 1) / time.tm_mday};
  return day.time_since_epoch().count() * 86400LL + time.tm_hour * 3600LL + time.tm_min * 60LL + time.tm_sec;
}

lxw_datetime excel_time(const std::tm& time) {
  return {time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
          time.tm_hour,        time.tm_min,     static_cast<double>(time.tm_sec)};
}

struct timed_value {
  double value = 0;
  std::tm time{};
  long long seconds = 0;
  std::size_t order = 0;  // the record's place in the file
};

struct channel_summary {
  std::size_t present = 0;
  std::size_t missing = 0;
  std::optional<timed_value> minimum;  // the first record holding the lowest value
  std::optional<timed_value> maximum;
  double sum = 0;
  double compensation = 0;  // Kahan summation: the mean stays exact to the last digits over millions of values
};

struct recording_summary {
  std::tm first{};
  std::tm last{};
  long long first_seconds = 0;
  long long last_seconds = 0;
  std::map<long long, std::size_t> intervals;  // interval in seconds -> how often; few distinct ones
  long long longest = -1;
  std::tm longest_after{};
};

struct summary {
  std::array<channel_summary, 3> channels;
  recording_summary recording;
  std::size_t records = 0;
};

void add_value(channel_summary& channel, const timed_value& point) {
  ++channel.present;
  if (!channel.minimum || point.value < channel.minimum->value) channel.minimum = point;
  if (!channel.maximum || point.value > channel.maximum->value) channel.maximum = point;
  const double term = point.value - channel.compensation;
  const double total = channel.sum + term;
  channel.compensation = (total - channel.sum) - term;
  channel.sum = total;
}

void add_to_summary(summary& totals, const results_record& record) {
  const long long seconds = civil_seconds(record.time);
  recording_summary& recording = totals.recording;
  if (totals.records == 0) {
    recording.first = record.time;
    recording.first_seconds = seconds;
  } else {
    const long long interval = seconds - recording.last_seconds;
    ++recording.intervals[interval];
    if (interval > recording.longest) {
      recording.longest = interval;
      recording.longest_after = recording.last;
    }
  }
  recording.last = record.time;
  recording.last_seconds = seconds;
  for (std::size_t channel = 0; channel < 3; ++channel) {
    if (record.values[channel]) {
      add_value(totals.channels[channel], {*record.values[channel], record.time, seconds, totals.records});
    } else {
      ++totals.channels[channel].missing;
    }
  }
  ++totals.records;
}

std::optional<double> median_interval(const std::map<long long, std::size_t>& intervals, std::size_t count) {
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

// The lowest and highest value of each channel per time bucket: a chart of them shows every peak
// and every dip of a recording too long to plot whole.
struct bucket {
  std::optional<timed_value> low;
  std::optional<timed_value> high;
};
using channel_buckets = std::array<std::vector<bucket>, 3>;

void add_to_buckets(channel_buckets& buckets, const recording_summary& recording, const results_record& record,
                    std::size_t order) {
  const long long seconds = civil_seconds(record.time);
  const long long span = recording.last_seconds - recording.first_seconds + 1;
  const auto index = static_cast<std::size_t>(
      std::clamp((seconds - recording.first_seconds) * static_cast<long long>(chart_buckets) / span, 0LL,
                 static_cast<long long>(chart_buckets) - 1));
  for (std::size_t channel = 0; channel < 3; ++channel) {
    if (!record.values[channel]) continue;
    const timed_value point{*record.values[channel], record.time, seconds, order};
    bucket& slot = buckets[channel][index];
    if (!slot.low || point.value < slot.low->value) slot.low = point;
    if (!slot.high || point.value > slot.high->value) slot.high = point;
  }
}

// A channel's kept points in the order of the file.
std::vector<timed_value> chart_points(const std::vector<bucket>& buckets) {
  std::vector<timed_value> points;
  for (const bucket& slot : buckets) {
    if (!slot.low) continue;
    const bool low_first = slot.low->order <= slot.high->order;
    points.push_back(low_first ? *slot.low : *slot.high);
    if (slot.low->order != slot.high->order) points.push_back(low_first ? *slot.high : *slot.low);
  }
  return points;
}

struct formats {
  lxw_format* header;
  lxw_format* date_time;
  lxw_format* duration;
  lxw_format* whole;
};

formats add_formats(lxw_workbook* workbook) {
  formats made{workbook_add_format(workbook), workbook_add_format(workbook), workbook_add_format(workbook),
               workbook_add_format(workbook)};
  format_set_bold(made.header);
  format_set_num_format(made.date_time, "yyyy-mm-dd hh:mm:ss");
  format_set_num_format(made.duration, "[h]:mm:ss");
  format_set_num_format(made.whole, "0");
  return made;
}

std::string data_sheet_name(std::size_t index) {
  return index == 0 ? "Данные" : fmt::format("Данные ({})", index + 1);
}

// A data sheet with its header row written, frozen and filtered over its `rows` records.
lxw_worksheet* add_data_sheet(lxw_workbook* workbook, std::size_t index, std::size_t rows, const column_titles& titles,
                              const formats& style) {
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, data_sheet_name(index).c_str());
  worksheet_set_column(sheet, 0, 0, 20, style.date_time);
  for (lxw_col_t column = 1; column < 4; ++column) {
    const double width = std::clamp(static_cast<double>(titles[column].size()) * 0.6 + 4, 18.0, 60.0);
    worksheet_set_column(sheet, column, column, width, nullptr);
  }
  worksheet_freeze_panes(sheet, 1, 0);
  worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(rows), 3);
  for (lxw_col_t column = 0; column < 4; ++column) {
    worksheet_write_string(sheet, 0, column, titles[column].c_str(), style.header);
  }
  return sheet;
}

void write_date_time(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, const std::tm& time, const formats& style) {
  lxw_datetime when = excel_time(time);
  worksheet_write_datetime(sheet, row, column, &when, style.date_time);
}

void write_timed_value(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, const timed_value& point,
                       const formats& style) {
  write_date_time(sheet, row, column, point.time, style);
  worksheet_write_number(sheet, row, column + 1, point.value, nullptr);
}

// The reduced points of the three channels, each as a time column and a value column.
lxw_worksheet* write_chart_points(lxw_workbook* workbook, const std::array<std::vector<timed_value>, 3>& points,
                                  const column_titles& titles, const formats& style) {
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "График (точки)");
  for (lxw_col_t channel = 0; channel < 3; ++channel) {
    worksheet_set_column(sheet, 2 * channel, 2 * channel, 20, style.date_time);
    worksheet_write_string(sheet, 0, 2 * channel, "Время", style.header);
    worksheet_write_string(sheet, 0, 2 * channel + 1, titles[channel + 1].c_str(), style.header);
  }
  std::size_t rows = 0;
  for (const auto& channel : points) rows = std::max(rows, channel.size());
  for (std::size_t row = 0; row < rows; ++row) {
    for (lxw_col_t channel = 0; channel < 3; ++channel) {
      if (row < points[channel].size()) {
        write_timed_value(sheet, static_cast<lxw_row_t>(row + 1), 2 * channel, points[channel][row], style);
      }
    }
  }
  worksheet_hide(sheet);
  return sheet;
}

// One chart per channel on "График", over the data sheet or over the reduced points.
void add_charts(lxw_workbook* workbook, lxw_worksheet* chart_sheet, const column_titles& titles,
                const std::array<std::size_t, 3>& point_counts, bool reduced) {
  for (lxw_col_t channel = 0; channel < 3; ++channel) {
    lxw_chart* chart = workbook_add_chart(workbook, LXW_CHART_SCATTER_STRAIGHT);
    lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
    const auto last_row = static_cast<lxw_row_t>(std::max<std::size_t>(point_counts[channel], 1));
    if (reduced) {
      chart_series_set_categories(series, "График (точки)", 1, 2 * channel, last_row, 2 * channel);
      chart_series_set_values(series, "График (точки)", 1, 2 * channel + 1, last_row, 2 * channel + 1);
    } else {
      chart_series_set_categories(series, data_sheet_name(0).c_str(), 1, 0, last_row, 0);
      chart_series_set_values(series, data_sheet_name(0).c_str(), 1, channel + 1, last_row, channel + 1);
    }
    chart_series_set_name(series, titles[channel + 1].c_str());
    chart_title_set_name(chart, titles[channel + 1].c_str());
    chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
    chart_axis_set_name(chart->x_axis, "Время");
    chart_axis_set_num_format(chart->x_axis, "yyyy-mm-dd hh:mm");
    lxw_chart_options placement{};
    placement.x_scale = 2.0;
    placement.y_scale = 1.4;
    worksheet_insert_chart_opt(chart_sheet, 1 + 22 * channel, 1, chart, &placement);
  }
}

void write_summary(lxw_worksheet* sheet, const fs::path& results_file, const summary& totals,
                   const column_titles& titles, const formats& style) {
  worksheet_set_column(sheet, 0, 0, 42, nullptr);
  worksheet_set_column(sheet, 1, 3, 24, nullptr);
  worksheet_write_string(sheet, 0, 0, "Файл результатов", style.header);
  worksheet_write_string(sheet, 0, 1, utf8_path(results_file.filename()).c_str(), nullptr);
  for (lxw_col_t column = 1; column < 4; ++column)
    worksheet_write_string(sheet, 2, column, titles[column].c_str(), style.header);

  const auto write_row = [&](lxw_row_t row, const char* label, auto&& cell) {
    worksheet_write_string(sheet, row, 0, label, nullptr);
    for (lxw_col_t channel = 0; channel < 3; ++channel) cell(row, channel + 1, totals.channels[channel]);
  };
  const auto number = [&](double value, lxw_format* format) {
    return [=](lxw_row_t row, lxw_col_t column, const channel_summary&) {
      worksheet_write_number(sheet, row, column, value, format);
    };
  };
  const auto when = [&](lxw_row_t row, lxw_col_t column, const std::optional<timed_value>& point) {
    if (point) write_date_time(sheet, row, column, point->time, style);
  };
  const auto value = [&](lxw_row_t row, lxw_col_t column, const std::optional<timed_value>& point) {
    if (point) worksheet_write_number(sheet, row, column, point->value, nullptr);
  };
  write_row(3, "Записей", number(static_cast<double>(totals.records), style.whole));
  write_row(4, "Пропущено значений", [&](lxw_row_t row, lxw_col_t column, const channel_summary& channel) {
    worksheet_write_number(sheet, row, column, static_cast<double>(channel.missing), style.whole);
  });
  write_row(5, "Минимум", [&](lxw_row_t r, lxw_col_t c, const channel_summary& ch) { value(r, c, ch.minimum); });
  write_row(6, "Время минимума", [&](lxw_row_t r, lxw_col_t c, const channel_summary& ch) { when(r, c, ch.minimum); });
  write_row(7, "Максимум", [&](lxw_row_t r, lxw_col_t c, const channel_summary& ch) { value(r, c, ch.maximum); });
  write_row(8, "Время максимума", [&](lxw_row_t r, lxw_col_t c, const channel_summary& ch) { when(r, c, ch.maximum); });
  write_row(9, "Среднее", [&](lxw_row_t row, lxw_col_t column, const channel_summary& channel) {
    if (channel.present)
      worksheet_write_number(sheet, row, column, channel.sum / static_cast<double>(channel.present), nullptr);
  });

  worksheet_write_string(sheet, 11, 0, "Запись", style.header);
  if (totals.records == 0) return;
  const recording_summary& recording = totals.recording;
  const auto write_time = [&](lxw_row_t row, const char* label, const std::tm& time) {
    worksheet_write_string(sheet, row, 0, label, nullptr);
    write_date_time(sheet, row, 1, time, style);
  };
  const auto write_number = [&](lxw_row_t row, const char* label, double number, lxw_format* format) {
    worksheet_write_string(sheet, row, 0, label, nullptr);
    worksheet_write_number(sheet, row, 1, number, format);
  };
  write_time(12, "Начало", recording.first);
  write_time(13, "Конец", recording.last);
  write_number(14, "Длительность", static_cast<double>(recording.last_seconds - recording.first_seconds) / 86400,
               style.duration);
  if (const auto median = median_interval(recording.intervals, totals.records - 1)) {
    write_number(15, "Медианный интервал между записями, с", *median, nullptr);
    write_number(16, "Наибольший интервал между записями, с", static_cast<double>(recording.longest), style.whole);
    write_time(17, "Наибольший интервал начался", recording.longest_after);
  }
}

int process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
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
lxw_error close_workbook(workbook_ptr workbook, const fs::path& folder) {
  std::unique_ptr<fs::path, folder_restorer> back(new fs::path(fs::current_path()));
  std::error_code error;
  fs::current_path(folder, error);
  if (error) return LXW_ERROR_CREATING_XLSX_FILE;
  return workbook_close(workbook.release());
}

std::string describe_workbook_error(lxw_error error) {
  switch (error) {
    case LXW_ERROR_CREATING_XLSX_FILE:
      return "не удаётся создать файл книги (нет прав или нет места?)";
    case LXW_ERROR_CREATING_TMPFILE:
      return "не удаётся создать временный файл";
    case LXW_ERROR_MEMORY_MALLOC_FAILED:
      return "не хватает памяти";
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE:
      return "не удаётся записать файл книги (нет места?)";
    default:
      return fmt::format("ошибка библиотеки libxlsxwriter {}", static_cast<int>(error));
  }
}

}  // namespace

fs::path workbook_path(const fs::path& results_file) {
  fs::path workbook = results_file;
  return workbook.replace_extension(".xlsx");
}

conversion convert_results_file(const fs::path& results_file, const std::function<void(double)>& on_progress) {
  std::error_code size_error;
  const double total_bytes = std::max(1.0, static_cast<double>(fs::file_size(results_file, size_error)));
  const auto report_progress = [&](double done) {
    if (on_progress) on_progress(std::min(1.0, done));
  };

  // First reading: checks every record and gathers the summary before any workbook exists.
  summary totals;
  const results_scan scan = read_results_file(
      results_file, [&](const results_record& record) { add_to_summary(totals, record); }, UINT64_MAX,
      [&](std::uint64_t bytes) { report_progress(static_cast<double>(bytes) / total_bytes / 2); });

  const conversion done{workbook_path(results_file), scan.records, scan.incomplete_tail};
  const fs::path folder = fs::absolute(done.workbook).parent_path();
  const std::string partial_name = fmt::format("kalmeno-report-{}.xlsx.part", process_id());
  const fs::path partial = folder / partial_name;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.use_zip64 = LXW_TRUE;
  workbook_ptr workbook(workbook_new_opt(partial_name.c_str(), &options));
  if (!workbook)
    throw std::runtime_error(
        fmt::format("{}: не удаётся начать книгу: не хватает памяти", printable_file_name(results_file)));
  const formats style = add_formats(workbook.get());

  const bool reduced = scan.records > charted_records_limit;
  const std::size_t sheets = std::max<std::size_t>(1, (scan.records + records_per_sheet - 1) / records_per_sheet);
  std::vector<lxw_worksheet*> data_sheets;
  for (std::size_t index = 0; index < sheets; ++index) {
    const std::size_t rows =
        std::min(records_per_sheet, scan.records - std::min(scan.records, index * records_per_sheet));
    data_sheets.push_back(add_data_sheet(workbook.get(), index, rows, scan.titles, style));
  }
  lxw_worksheet* chart_sheet = workbook_add_worksheet(workbook.get(), "График");
  lxw_worksheet* summary_sheet = workbook_add_worksheet(workbook.get(), "Сводка");

  // Second reading, up to where the first one ended: every record onto the data sheets.
  channel_buckets buckets;
  if (reduced)
    for (auto& channel : buckets) channel.resize(chart_buckets);
  std::size_t order = 0;
  read_results_file(
      results_file,
      [&](const results_record& record) {
        lxw_worksheet* sheet = data_sheets[order / records_per_sheet];
        const auto row = static_cast<lxw_row_t>(order % records_per_sheet + 1);
        write_date_time(sheet, row, 0, record.time, style);
        for (lxw_col_t channel = 0; channel < 3; ++channel) {
          if (record.values[channel]) worksheet_write_number(sheet, row, channel + 1, *record.values[channel], nullptr);
        }
        if (reduced) add_to_buckets(buckets, totals.recording, record, order);
        ++order;
      },
      scan.complete_bytes,
      [&](std::uint64_t bytes) { report_progress(0.5 + static_cast<double>(bytes) / total_bytes / 2); });

  std::array<std::size_t, 3> point_counts{};
  for (std::size_t channel = 0; channel < 3; ++channel) point_counts[channel] = totals.records;
  if (reduced) {
    std::array<std::vector<timed_value>, 3> points;
    for (std::size_t channel = 0; channel < 3; ++channel) {
      points[channel] = chart_points(buckets[channel]);
      point_counts[channel] = points[channel].size();
    }
    write_chart_points(workbook.get(), points, scan.titles, style);
  }
  if (totals.records > 0) {
    add_charts(workbook.get(), chart_sheet, scan.titles, point_counts, reduced);
  } else {
    worksheet_write_string(chart_sheet, 0, 0, "В файле нет записей.", nullptr);
  }
  write_summary(summary_sheet, results_file, totals, scan.titles, style);
  worksheet_activate(chart_sheet);

  const lxw_error closed = close_workbook(std::move(workbook), folder);
  std::error_code ignored;
  if (closed != LXW_NO_ERROR) {
    fs::remove(partial, ignored);
    throw std::runtime_error(
        fmt::format("{}: {}", printable_file_name(done.workbook), describe_workbook_error(closed)));
  }
  std::error_code renamed;
  fs::rename(partial, done.workbook, renamed);
  if (renamed) {
    fs::remove(partial, ignored);
    throw std::runtime_error(fmt::format("{}: не удаётся заменить книгу ({}); если она открыта в Excel, закройте её",
                                         printable_file_name(done.workbook), describe_error_code(renamed)));
  }
  report_progress(1.0);
  return done;
}

std::vector<fs::path> files_to_convert(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    throw std::runtime_error(
        fmt::format("не удаётся прочитать папку {}: {}", printable(utf8_path(folder)), describe_error_code(error)));
  }
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = utf8_path(entry.path().filename());
    if (!entry.is_regular_file(error) || !name.starts_with("results_") || !name.ends_with(".csv")) continue;
    std::error_code missing;
    const auto workbook_time = fs::last_write_time(workbook_path(entry.path()), missing);
    if (missing || workbook_time < entry.last_write_time(error)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}
