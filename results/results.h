// Recording: the exact text forms of numbers and times, and the semicolon-separated results file
// (UTF-8 without BOM, CR LF after every record, each record flushed to stable storage), written and
// read back. Nothing here prints: what a person should read is returned or handed to a `say`
// function. Failures throw std::runtime_error with a Russian text naming the file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "platform/platform.h"
#include "settings/settings.h"

// Longest number text: sign, 17 digits, point, "e-308".
inline constexpr std::size_t max_number_text = 32;

// Writes the number text of `value` at `out` (room for max_number_text chars) and returns its end:
// shortest round-trip digits, positional for exponents -4..15 ("50.0", "0.0001"), otherwise
// exponent form ("1e+16", "1.5e-07"); "-0.0", "inf", "-inf", "nan".
char* write_number_text(char* out, double value);
std::string format_number(double value);

// Local wall-clock time now, whole seconds (the fraction is dropped).
std::tm current_local_time();
std::tm to_local_time(std::time_t moment);
// "2025-01-31 14:05:09"
std::string format_time_stamp(const std::tm& time);
// "2025-01-31_14-05-09"
std::string format_file_name_time(const std::tm& time);
// "2025-01-31T14:05:09+03:00": the time stamp in ISO 8601 with its offset from UTC.
std::string format_iso_time(const std::tm& time);
// "22 с", "1 мин 5 с", "2 ч 0 мин 5 с": a length of time for a line.
std::string format_duration(long long seconds);
// Seconds since 1970-01-01 00:00:00 of the calendar fields as they stand (local wall-clock time).
long long civil_seconds(const std::tm& time);

// One field as it stands in the file: quoted only when it holds ';', '"', CR or LF, quotes doubled.
std::string csv_field(std::string_view text);
// The fields joined by ';' and ended by CR LF.
std::string csv_record(std::span<const std::string> fields);
// The data record of one cycle; a missing value is an empty field.
std::string csv_data_record(const std::tm& time, const channel_values& values);

// "Date Time", then "Ch<n>: <value>, <units>" of the three sensors.
column_titles titles_of(const std::array<sensor_name, 3>& names);

// The name of a recording's results file without ".csv": "results_2025-01-31_14-05-09" for a
// recording that started then, "results_2025-01-31_14-05-09_id2" for the module 2 of several.
std::string results_file_stem(const std::tm& start, const module& unit = {});
// Whether `name` is a results file's name: "results_…​.csv".
bool is_results_file_name(std::string_view name);
// The module a results file's name says it was recorded from ("results_<time>_id2…csv" says 2),
// or nullopt when its name says none (a recording of one module, or a name given by a person).
std::optional<int> module_of_results_file(std::string_view name);

// A line of text for the person at the console.
using say_function = std::function<void(std::string_view)>;

// How a results file is written: write_file_durably, or in tests a stand-in (a file another
// program holds, say).
using durable_writer = write_result (*)(const std::filesystem::path& path, std::string_view bytes, write_mode mode);

// A results file that could not be created or written: retrying cannot mend that (a full disk).
struct results_file_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct csv_file {
  std::string name;
  std::string preferred_name;  // the name it would have had, had nothing of that name existed
  column_titles titles;
  std::string waiting;    // records another program kept out of the file, oldest first
  std::string unwritten;  // the record whose write failed for any other reason
  durable_writer write = write_file_durably;
};

// Creates the file `stem` + ".csv" in the working directory with the header record of `titles`;
// when something of that name exists (an earlier file, a link), the first free one of
// stem + "_2.csv", "_3.csv" and so on. Never replaces or writes through anything. Throws on any
// failure; a file whose header could not be written is not left behind.
csv_file create_csv_file(const column_titles& titles, const std::string& stem);

// Appends the data record of one cycle after any records still waiting, all in a single write
// flushed to storage before the file is closed. When another program holds the file open without
// write sharing (Excel on Windows), the records wait in memory in order and the line saying so is
// returned (else an empty one); every other failure to open, write or flush the file throws, and
// the record is kept as `unwritten` (not queued).
std::string write_csv_file(csv_file& file, const std::tm& time, const channel_values& values);

// The number of records waiting in memory for the file.
std::size_t count_waiting_records(const csv_file& file);

// On the way out: appends the records still waiting, retrying for up to `patience` while asking
// the operator to close the file; if it stays busy, writes them with the header to a new file
// beside it ("…_continued.csv") and says so. As a last resort they are said themselves. Then says
// the unwritten record, if any, on a line that says what it is.
void save_waiting_records(csv_file& file, std::chrono::seconds patience, const say_function& say);

// Reading results files back, for kalmeno-report: exactly what the functions above write.

// A data record read back: the time stamp's calendar fields and the three values.
struct results_record {
  std::tm time{};
  channel_values values;
};

// What a reading of a results file found.
struct results_scan {
  column_titles titles;
  std::size_t records = 0;
  std::uint64_t complete_bytes = 0;  // the file's size up to the end of its last complete record
  bool incomplete_tail = false;      // a last line without its CR LF (the file is still being written)
};

// "2025-01-31 14:05:09" as calendar fields; false when it is not a real time of that form.
bool parse_time_stamp(std::string_view text, std::tm& time);

// Complete records of a results file read from a byte position on, for a reader that follows the
// file as the logger appends to it: each record's fields (the header's first when read from 0),
// and where the record after the last one begins.
struct records_read {
  std::vector<std::vector<std::string>> records;
  std::uint64_t next = 0;
};
// Reads up to `most` complete records (ended by CR LF, or LF) of `file` from byte `from` on; a
// record still being written is left for later. Throws std::runtime_error naming the file when it
// cannot be opened or read, or a record is broken.
records_read read_records_from(const std::filesystem::path& file, std::uint64_t from, std::size_t most);

// Reads the results file `file` (shared with the logger that may still be writing it): the
// header, then each complete data record in order, handed to `on_record`; reading stops after
// `limit` bytes. `on_progress` gets the bytes read so far. What an editor changes when it saves
// the file again is accepted: a UTF-8 byte-order mark, LF line ends, empty lines at the end.
// Throws std::runtime_error naming the file and the line when it cannot be read or is not a
// results file, or a record is broken (a time stamp before 1900 or at second 60 among them).
results_scan read_results_file(const std::filesystem::path& file,
                               const std::function<void(const results_record&)>& on_record,
                               std::uint64_t limit = UINT64_MAX,
                               const std::function<void(std::uint64_t)>& on_progress = {});
