// Reading results files back, exactly as they are written: whole for the report, line by line from
// where a reading stopped for the broker, a line at a time for the page's history.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "results/names.h"
#include "results/texts.h"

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

// The fields of a data record checked: four, a real time stamp, three values; the problem, or empty.
std::string check_data_record(const std::vector<std::string>& fields);

// One line of a results file, its line end (LF or CR LF) included, read as a data record, by the same rules as
// every other reading: its fields and the record, or why it is not one.
struct data_line {
  std::vector<std::string> fields;
  results_record record;
  std::string problem;  // empty for a good record
};
data_line read_data_line(std::string_view line);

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

// Reading a results file back as the logger appends to it, for the broker: from where an earlier
// reading stopped, line by line, each data record checked as the report's reader checks it (a bad
// line is handed on with its problem, never stops the reading), with its channels' statuses from
// the statuses file beside it. Every file is opened as one from a folder others may write.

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
