// The records waiting for the broker, kept where they already are: in the module's results files.
// A journal names the files this module began while publishing to a broker and topic, in the
// order it began them, so that the queue's order and membership come from what it recorded, never
// from names or the clock; a mark holds the last record the broker took, with its place in its
// file, so that a restart goes straight on from there. Both live in the working folder, one per
// url, topic and unit. Memory holds only what is in flight, whatever the length of an outage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "results/reader.h"
#include "results/writer.h"
#include "settings/settings.h"

// The queue's own files for one module publishing to one broker and topic.
struct queue_files {
  std::filesystem::path mark;     // ".kalmeno-mqtt-<unit>-<16 hex digits>.mark"
  std::filesystem::path journal;  // the same name ending ".journal"
};
queue_files queue_files_of(const mqtt_settings& settings, const module& unit);
// Where on the broker the records go, for a person: the topic's beginning, or "Sparkplug B
// <group_id>/<edge_node_id>".
std::string destination_text(const mqtt_settings& settings);

// Where the Sparkplug B node's bdSeq is kept for the broker, group and node of `settings`:
// ".kalmeno-sparkplug-<16 hex digits>.bdseq".
std::filesystem::path birth_sequence_file_of(const mqtt_settings& settings);
// The writes below return what kept them from being done, in words, or an empty text once done.

// Writes `number` there durably and atomically.
std::string write_birth_sequence(const std::filesystem::path& path, std::uint64_t number);

// A place in the queue: after the record `at.records` of `file` (0: before its first record).
struct queue_mark {
  std::string file;
  read_position at;
  bool counted_only = false;  // a mark of an earlier version: the record's number, not its place
};

// What reading a mark found: none, a mark, or why the file there is not one.
struct mark_reading {
  std::optional<queue_mark> mark;
  std::string problem;  // empty when there is none or it was read
  std::string about;    // its first line, for a person, when it was read
};
// Reads the mark at `path`: never through a link, never blocking, at most 4 KiB, each line as it
// was written (a mark cut short, edited or written on another system is a problem).
mark_reading read_mark(const std::filesystem::path& path);

// Writes the mark at `path` durably and atomically: a new file, made only new and never through a
// link, put in the old one's place, the folder flushed. `about` is a line for a person who opens it.
std::string write_mark(const std::filesystem::path& path, const queue_mark& mark, const std::string& about);

// Puts the file at `path` aside under a name that says it could not be read: what a line says of
// it ("она отложена как …", or why it could not be).
std::string set_aside(const std::filesystem::path& path);

// What reading a journal found: the files it names (oldest first, each once), or why it cannot be read.
struct journal_reading {
  std::vector<std::string> files;
  bool found = false;
  std::string problem;
  // Names it holds that it should not: files whose names say they are another module's, left out.
  std::vector<std::string> foreign;
  bool torn = false;  // its last line was cut short (a power cut during an append), and left out
};
// Reads the journal of `unit` at `path`: never through a link, never blocking, each line a plain
// results file name (a line end of CR LF and an empty line are borne). Its last line without its
// line end is one an append did not finish: left out, the rest stands.
journal_reading read_journal(const std::filesystem::path& path, const module& unit);

// Whether the results file `name` may be `unit`'s: its name says no module, or says this one.
bool may_be_file_of(const module& unit, std::string_view name);

// Appends `file` to the journal at `path` durably, making the journal (only new) when there is none.
std::string append_to_journal(const std::filesystem::path& path, const std::string& file);

// Writes the journal at `path` anew with `files`, durably and atomically.
std::string rewrite_journal(const std::filesystem::path& path, const std::vector<std::string>& files);

// The results files of `unit` in the working folder from `first` on, in name order, as an earlier
// version took them: "…_id<N>.csv" for one of several modules, the names without an id for a
// module alone. Regular files only, links left out.
std::vector<std::string> results_files_from(const module& unit, const std::string& first);

// The place of the mark of an earlier version (a record's number only), found by reading its file.
// Throws what read_back_records throws.
read_position place_of_counted_mark(const queue_mark& mark);

// How many records `files` (from the journal, oldest first) hold after `from` in `files.front()`
// and in the whole of every later one; with each file's count at its end, for the records that a
// file cut short or gone takes with it. A file that cannot be read counts none.
struct waiting_records {
  std::size_t count = 0;
  std::vector<std::size_t> ends;  // per file: its records at its end
};
waiting_records count_waiting_records(const std::vector<std::string>& files, const read_position& from);

// The marks of `unit` for other brokers or topics in the working folder, with what each leaves
// waiting: what a change of url or topic leaves behind.
struct other_mark {
  std::filesystem::path path;
  std::string about;  // its first line
  std::size_t waiting = 0;
};
std::vector<other_mark> other_marks_of(const module& unit, const std::filesystem::path& own);

// The modules of the one link of connection_settings (their marks and journals named by the unit
// id) whose records still wait for the broker of `settings` in the working folder: what a folder
// recorded with --protocol and --unit leaves when it switches to --links. Each with how many wait
// and the first file they are in.
struct module_left_waiting {
  module unit;
  std::size_t waiting = 0;
  std::string first_file;
};
std::vector<module_left_waiting> modules_left_by_one_link(const mqtt_settings& settings);
