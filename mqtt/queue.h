// The records waiting for the broker, kept where they already are: in the module's results files,
// in order. A cursor walks them file by file, reading a few complete records at a time; a mark on
// disk holds the last record the broker took, so that a restart goes on from there. Memory holds
// only what is in flight, whatever the length of an outage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "model/model.h"
#include "settings/settings.h"

// A record of a results file: its `number` (from 1) in `file`; number 0 is the place before the
// file's first record.
struct record_position {
  std::string file;
  std::size_t number = 0;
};

// Where the next record to publish is.
struct queue_cursor {
  std::string file;          // a results file in the working folder, or empty before the first
  std::uint64_t offset = 0;  // where its next record begins (0: before the header)
  std::size_t number = 0;    // its records passed over so far
  column_titles titles{};
  std::uint64_t status_offset = 0;  // where the next line of its statuses file begins
  std::size_t status_lines = 0;     // the lines of it passed over so far
};

// One record read for publishing: where it stands, its fields as the file holds them, and how
// its channels were judged (the words of its line in the statuses file, when it has one).
struct queued_record {
  record_position position;
  column_titles titles;
  std::vector<std::string> fields;
  std::optional<std::vector<std::string>> status;
};

// The file beside a results file that holds each record's channel statuses, a line a record
// ("ok;fault_low;ok"): ".results_….csv.status". The results file itself stays as it is.
std::string statuses_file_of(const std::string& results_file);

// The mark of the module `unit` publishing to the broker and topic of `settings`, in the working
// folder: one per url, topic and unit, so that another broker starts afresh.
std::filesystem::path mark_path(const mqtt_settings& settings, const module& unit);

// The position the mark at `path` holds; nullopt when there is none (or it names no results
// file: it is then as if there were none).
std::optional<record_position> read_mark(const std::filesystem::path& path);

// Writes the mark at `path` durably and atomically: a new file, made only new and never through a
// link, put in the old one's place, the folder flushed. `about` is a line for a person who opens it.
std::error_code write_mark(const std::filesystem::path& path, const record_position& mark, const std::string& about);

// The results files of `unit` in the working folder, in time order: "…_id<N>.csv" for one of
// several modules, the names without an id for a module alone.
std::vector<std::string> results_files_of(const module& unit);

// The cursor just after `mark`, its file's records before it passed over. Throws
// std::runtime_error naming the file when it cannot be read.
queue_cursor cursor_after(const record_position& mark);

// Reads up to `most` complete records at `cursor` and moves it past them. A record cut short (the
// file still being written, or cut by a power cut) is left. Throws as read_records_from does.
std::vector<queued_record> take_records(queue_cursor& cursor, std::size_t most);

// The file after `file` among `files` (in time order), or empty when it is the last.
std::string file_after(const std::vector<std::string>& files, const std::string& file);

// How many records after `mark` the module's results files `files` hold: what still waits.
std::size_t count_records_after(const record_position& mark, const std::vector<std::string>& files);
