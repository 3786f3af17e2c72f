// Writing a results file: UTF-8 without BOM, CR LF after every record, each record flushed to
// stable storage, the statuses line of each beside it. Nothing here prints: what a person should
// read is returned or handed to a `say` function. Failures throw with a Russian text naming the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "results/names.h"
#include "results/texts.h"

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

// The statuses line of record `number`, whose bytes in the results file are `record`: its number,
// a hash of those bytes, the three words and the three currents,
// "12;5c1e7a23d94b0f60;ok;fault_low;ok;12.5;0.0;20.0" and CR LF. A record is given a line only when
// both its number and its bytes are the line's: a line inserted into the file by hand, or a record
// saved again by an editor, never takes another record's statuses.
std::string statuses_line(std::size_t number, std::string_view record, const record_statuses& statuses);

// Appends `record` as write_csv_file does, its statuses line first (when they are kept) so that a
// reader finds a record's line once the record is there. That line is not waited for on stable
// storage (whoever publishes a record syncs the statuses file first), and one that cannot be
// written is left out (while the system is short of file handles it waits with its record): a
// record without its line has no statuses, never another record's.
std::string write_cycle(csv_file& file, const cycle_record& record);

// The number of records waiting in memory for the file.
std::size_t count_waiting_records(const csv_file& file);

// On the way out: appends the records still waiting, retrying for up to `patience` while asking
// the operator to close the file; if it stays busy, writes them with the header to a new file
// beside it ("…_continued.csv") and says so. As a last resort they are said themselves. Then says
// the unwritten record, if any, on a line that says what it is.
void save_waiting_records(csv_file& file, std::chrono::seconds patience, const say_function& say);
