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
// The number text of a float32 with the shortest digits that read back as that float32: a loop
// current as the module sent it ("3.7", where the float widened to a double is 3.700000047683716).
std::string format_float32(float value);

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
// The fields of that record as the file holds them: the time stamp and the three values ("" for a missing one).
std::vector<std::string> data_record_fields(const std::tm& time, const channel_values& values);

// "Date Time", then "Ch<n>: <value>, <units>" of the three sensors.
column_titles titles_of(const std::array<sensor_name, 3>& names);

// The name of a recording's results file without ".csv": "results_2025-01-31_14-05-09" for a
// recording that started then, "results_2025-01-31_14-05-09_id2" for the module 2 of several.
std::string results_file_stem(const std::tm& start, const module& unit = {});
// Whether `name` is a results file's name: "results_…​.csv".
bool is_results_file_name(std::string_view name);
// Whether `name` is a plain results file name: no folder in it, no line end: nothing read from a
// file could lead astray with.
bool is_plain_results_name(std::string_view name);
// The regular files (never a link) of the working folder whose names `wanted` takes, in name order.
std::vector<std::string> regular_files_named(const std::function<bool(const std::string&)>& wanted);
// Removes what a power cut left of files being written whole in the working folder: their
// temporary files (temporary_name_of) of the names `wanted` takes. A file written whole takes its
// name at once, so one still there is a leftover.
void remove_leftover_temporaries(const std::function<bool(const std::string&)>& wanted);
// The name of the module a results file's name says it was recorded from
// ("results_<time>_id2…csv" says "id2", "results_<time>_boiler-id1.csv" says "boiler-id1"), or
// nullopt when its name says none (a recording of one module, or a name given by a person).
std::optional<std::string> module_of_results_file(std::string_view name);

// A line of text for the person at the console.
using say_function = std::function<void(std::string_view)>;

// How a results file is written: write_file_durably, or in tests a stand-in (a file another
// program holds, say).
using durable_writer = write_result (*)(const std::filesystem::path& path, std::string_view bytes, write_mode mode);

// A results file that could not be created or written: retrying cannot mend that (a full disk).
struct results_file_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A results file that cannot be created now because the system is short of file handles (too many
// open files): a shortage that passes.
struct results_file_unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct csv_file {
  std::string name;
  std::string preferred_name;  // the name it would have had, had nothing of that name existed
  column_titles titles;
  std::string waiting;    // records another program kept out of the file, oldest first
  std::string unwritten;  // the record whose write failed for any other reason
  durable_writer write = write_file_durably;
  std::size_t records = 0;      // the data records handed to it so far, written or waiting
  std::string statuses_file;    // where each record's statuses go, or empty when they are not kept
  std::string statuses_waiting;  // statuses lines not yet written (the system short of file handles)
  bool shortage_said = false;    // the records wait for want of file handles, and that was said
};

// Creates the file `stem` + ".csv" in the working directory with the header record of `titles`;
// when something of that name exists (an earlier file, a link), the first free one of
// stem + "_2.csv", "_3.csv" and so on. Never replaces or writes through anything. Throws on any
// failure (results_file_unavailable while the system is short of file handles); a file whose
// header could not be written is not left behind.
csv_file create_csv_file(const column_titles& titles, const std::string& stem);

// Appends the data record of one cycle after any records still waiting, all in a single write
// flushed to storage before the file is closed. When another program holds the file open without
// write sharing (Excel on Windows), or the system is short of file handles (too many open files),
// the records wait in memory in order and the line saying so is returned (for a shortage once, and
// once more when the records reached the file), else an empty one; every other failure to open,
// write or flush the file throws, and the record is kept as `unwritten` (not queued).
std::string write_csv_file(csv_file& file, const std::tm& time, const channel_values& values);

// From now on each record's statuses and currents are kept in the statuses file beside `file`
// (made now, only new, never through a link; a file that cannot be made keeps none).
void keep_statuses(csv_file& file);

// Appends the record of `reading` as write_csv_file does, its statuses line first (when they are
// kept) so that a reader finds a record's line once the record is there. That line is not waited
// for on stable storage (whoever publishes a record syncs the statuses file first), and one that
// cannot be written is left out (while the system is short of file handles it waits with its
// record): a record without its line has no statuses, never another record's.
std::string write_cycle(csv_file& file, const cycle& reading);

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

// A local wall-clock time as Unix time (the daylight-saving flag left to the system).
std::time_t unix_time_of(const std::tm& local);

// A value field of a results file: empty (a missing value), or a finite number written as a JSON
// number ("12.5", "-0.0", "1e+16"); false for anything else ("12,5", "nan", "0x10", ".5").
bool parse_value(std::string_view text, std::optional<double>& value);

// The fields of a data record checked: four, a real time stamp, three values; the problem, or empty.
std::string check_data_record(const std::vector<std::string>& fields);

// Reading a results file back as the logger appends to it, for the broker: from where an earlier
// reading stopped, line by line, each data record checked as the report's reader checks it (a bad
// line is handed on with its problem, never stops the reading), with its channels' statuses from
// the statuses file beside it. Every file is opened as one from a folder others may write.

// FNV-1a of `bytes`, 64 bits: the same from run to run and on every system.
std::uint64_t stable_hash(std::string_view bytes);

// One line of a file, known by its length and a hash of its bytes, so that a file cut short or
// replaced since it was read is noticed.
struct line_check {
  std::uint32_t length = 0;
  std::uint64_t hash = 0;
};

// Where a reading back stands in a results file and its statuses file.
struct read_position {
  std::uint64_t offset = 0;  // where the next line begins (0: before the header)
  std::size_t line = 0;      // the lines before it
  std::size_t records = 0;   // the data lines before it, good or bad: a record's number is its line's
  line_check last{};         // the line that ends at `offset`
  std::uint64_t statuses_offset = 0;  // where the next line of the statuses file begins
  std::size_t statuses_lines = 0;     // the lines before it
};

// The statuses of one record as its line holds them: how each channel was judged (one of the six
// words) and its current as the number text of the module's float32 ("" when it had none).
struct record_statuses {
  std::array<std::string, 3> words;
  std::optional<std::array<std::string, 3>> currents;  // nullopt in lines of before they were kept
};

// A line read back.
struct read_back_line {
  std::size_t number = 0;            // the record's number in the file, from 1
  std::size_t line = 0;              // its line in the file, from 1
  std::vector<std::string> fields;   // the four fields of a good record; empty for a bad line
  std::uint64_t hash = 0;            // of its bytes, CR LF included
  std::string problem;               // why the line is not a record, or empty
  std::optional<record_statuses> statuses;
  read_position after;               // the position just after the line
};

struct records_read {
  std::optional<column_titles> titles;  // when read from the start: the header's titles
  std::vector<read_back_line> lines;
  read_position next;
  bool changed = false;  // the file no longer holds what was read up to the position: nothing was read
  bool unfinished = false;  // the reading ended at the file's end, within a line that has no line end (yet)
};

// The longest data line read back (a record of three numbers is about 100 bytes); a longer one is a
// bad line, skipped without being held in memory.
inline constexpr std::size_t longest_record_line = 1024;

// Reads up to `most` complete lines of the results file `file` from `from` on (the header first
// when `from` is its start); a line still being written is left for later. Throws
// std::runtime_error naming the file when it cannot be opened or read (a link, a FIFO, a folder:
// not a regular file) or its first line is not a results file's header.
records_read read_back_records(const std::string& file, const read_position& from, std::size_t most);

// The titles of the results file `file`, from its header; throws as read_back_records does.
column_titles read_back_titles(const std::string& file);

// Whether the open file `input` begins, at its start, with a results file's complete header: a
// results file by what it holds, not by its name. Leaves `input` after what was read.
bool begins_as_results_file(std::FILE* input);

// The position at the end of the complete lines of `file`, counted on from `from`: for the records
// that wait after it, and for going on from the file's end once it changed. Throws as
// read_back_records does.
read_position position_at_end(const std::string& file, const read_position& from);

// How a channel was judged, as a word: "ok", "under", "over", "fault_low", "fault_high", "none".
std::string_view status_word(channel_status status);
// The status a word says, or nullopt for any other text.
std::optional<channel_status> status_of_word(std::string_view word);

// ".results_….csv.status": the file beside a results file that holds each record's statuses.
std::string statuses_file_of(const std::string& results_file);

// The statuses of a cycle as its statuses line holds them.
record_statuses statuses_of_cycle(const channel_statuses& statuses, const currents& measured);

// The statuses line of record `number`, whose bytes in the results file are `record`: its number,
// a hash of those bytes, the three words and the three currents,
// "12;5c1e7a23d94b0f60;ok;fault_low;ok;12.5;0.0;20.0" and CR LF. A record is given a line only when
// both its number and its bytes are the line's: a line inserted into the file by hand, or a record
// saved again by an editor, never takes another record's statuses.
std::string statuses_line(std::size_t number, std::string_view record, const channel_statuses& statuses,
                          const currents& measured);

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
