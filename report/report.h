// kalmeno-report: a results file becomes an Excel workbook beside it, with the time stamps as
// real date-times and the values as the very doubles of the file ("Данные"), a native chart per
// channel ("График") and a summary ("Сводка"). Memory stays flat however long the file is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

// Records a data sheet holds below its header row: Excel's 1,048,576 rows less one.
inline constexpr std::size_t records_per_sheet = 1048575;
// Above this many records a chart plots a min/max reduction per time bucket instead of every record.
inline constexpr std::size_t charted_records_limit = 10000;
// Time buckets of that reduction; each keeps its lowest and highest value of every channel.
inline constexpr std::size_t chart_buckets = 2000;

struct conversion {
  std::filesystem::path workbook;
  std::size_t records = 0;
  bool incomplete_tail = false;  // a last line still being written was left out (of any file)
};

// The codes libxlsxwriter returns (lxw_error); message() is the Russian description.
const std::error_category& workbook_category();

// "…/results_X.csv" -> "…/results_X.xlsx".
std::filesystem::path workbook_path(const std::filesystem::path& results_file);

// Converts `results_file` into its workbook, replacing an older one. The workbook is written to a
// temporary file beside it ("kalmeno-report-<16 random hex digits>.xlsx.part", made only new) and
// renamed only when complete, so a failure leaves none half-written.
// `on_progress` gets the share done, 0..1. Throws std::runtime_error with a Russian text naming
// the file (and the line, for a broken record).
conversion convert_results_file(const std::filesystem::path& results_file,
                                const std::function<void(double)>& on_progress = {});

// Converts several results files of the same sensors (one run, say, recorded through outages into
// a file per stretch) into the one workbook `workbook`: the files in time order, the time between
// two files a gap in every chart, each file and each break listed on the summary. Every file's
// header must match the first one's; if one differs no workbook is made, and the message names it.
conversion convert_results_files(const std::vector<std::filesystem::path>& results_files,
                                 const std::filesystem::path& workbook,
                                 const std::function<void(double)>& on_progress = {});

// The results_*.csv files in `folder` whose workbook is missing or older than the file, by name.
std::vector<std::filesystem::path> files_to_convert(const std::filesystem::path& folder);
