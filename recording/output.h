// The places a recording writes to, behind one contract: the results file, the console, and any
// later output. A recording calls each of its outputs in turn: begin once, add_cycle for every
// cycle, note for every line of text meant for the person, end once. An output is a table of
// plain functions (as libmodbus plugs in its transports), made by one function in a file of its
// own; a new output is one more such file and one line where the outputs are chosen.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "platform/threads.h"
#include "recording/live_table.h"
#include "results/writer.h"
#include "web/view.h"

// What a recording begins with: the column titles and its results file.
struct recording_begin {
  column_titles titles;
  std::string file_name;
  std::string taken_name;  // the name the file would have had, when something of that name existed; or empty
  measuring_ranges ranges;  // each channel's as config.json gave it when the recording began, when it could be read
};

// How a recording ended: Ctrl+C or SIGTERM, a failed cycle, or a results file that could not be written.
enum class end_reason { stopped, cycle_failed, file_failed };

struct recording_end {
  end_reason reason = end_reason::stopped;
  std::string said;  // the line that says what failed ("Ошибка при чтении регистров: …"); empty when stopped
};

struct output {
  // The recording begins; throws when the output cannot take it.
  std::function<void(const recording_begin&)> begin;
  // One cycle's record, made once for every output; throws when the output cannot take it (that cycle fails).
  std::function<void(const cycle_record&)> add_cycle;
  // A line of text for the person (a message of the loop or of another output).
  std::function<void(std::string_view)> note;
  // The recording ended; never throws.
  std::function<void(const recording_end&)> end;
};

// What the console's log form last said of each channel of a module, kept across the recordings
// of a run: a new recording compares its channels with the last word said, not with a fresh start.
struct channel_voice {
  channel_statuses said{};              // the state last said of each channel (all ok at the start)
  std::array<long long, 3> said_at{};   // when (the cycle's time, civil seconds), or 0 when never
  channel_statuses last{};              // each channel's state in the last cycle
  std::array<std::size_t, 3> changes{};  // how often each changed since it was last said
};

// The console: "Создан файл" and, with `stop_hint`, how to stop at the beginning; each note as a
// line; each cycle as a row of the live table, which on a terminal (`on_terminal`) is drawn again
// whole on a cleared screen, under `above_table` (a line, or empty) and keeping at most
// `rows_limit` rows, and elsewhere (a file, a pipe, a journal) is a log, one row a cycle; at the
// end the failure line "Ошибка при чтении регистров: …". Writes to `out`, every line after
// `marker` ("id2: ", for one module of several on a bus; empty for one module).
// In the log form a channel's change of state is said at once, then at most once a minute while it
// keeps changing (with how often it changed), and at the end what was not said yet; `voice` keeps
// what was said (a fresh one when null).
output make_console_output(std::FILE* out, bool on_terminal, std::size_t rows_limit, std::string above_table = {},
                           std::string marker = {}, bool stop_hint = true,
                           std::shared_ptr<channel_voice> voice = nullptr);

// A module's row on the console of several modules on a terminal.
struct plant_row {
  std::string name;                 // the module's name ("boiler-id1", "id2")
  std::string state;                // what its recording does ("запись в results_….csv")
  std::vector<std::string> fields;  // its newest record's fields, or none yet
  column_titles titles;             // of its current results file
  channel_statuses statuses{};      // its newest record's channels, judged
};

// How many of the latest lines the board shows under its table.
inline constexpr std::size_t plant_lines_kept = 12;

// The console of several modules on a terminal, shared by the recordings of every link.
struct plant_board {
  std::FILE* out = nullptr;
  guarded_mutex mutex;
  std::vector<plant_row> rows GUARDED_BY(mutex);  // in the run's order of modules
  std::vector<std::string> lines GUARDED_BY(mutex);  // the latest lines said, oldest first
};

// The board's text: a table with a row per module (its name, its newest record's time stamp and
// values with their units, its state and the channels that are not measuring), then `lines`.
std::string plant_table_text(const std::vector<plant_row>& rows, const std::vector<std::string>& lines);

// A board for `units`, each waiting for its first record, drawn on `out`.
std::shared_ptr<plant_board> make_plant_board(std::FILE* out, const std::vector<module>& units);

// The module `unit`'s console on `board`: its row updated with each record and its recording's
// state, and every line it is told kept under the table (but the currents line of each cycle,
// which its row shows, and a line that stands there already); with `stop_hint` how to stop. The
// board is drawn again whole on a cleared screen after each change.
output make_plant_console_output(std::shared_ptr<plant_board> board, const module& unit, bool stop_hint);

// Lines of the run (not of one module) kept under the board's table, as a module's are.
say_function say_on_board(std::shared_ptr<plant_board> board);

// How long the way out waits for another program to let go of the results file.
inline constexpr std::chrono::seconds waiting_records_patience{20};

// The results file `file`, created already: each cycle appended as a record, durably, and with
// `statuses_kept` each record's statuses and currents in the statuses file beside it (for the
// broker); a file held by another program (Excel) keeps the records waiting in order, and at the
// end they are saved with up to `patience` of waiting. What it has to say goes to `say`.
output make_results_file_output(csv_file file, say_function say, bool statuses_kept = false,
                                std::chrono::seconds patience = waiting_records_patience);

struct publishing;
// The MQTT broker (mqtt/mqtt.h): the module `unit`'s publisher told of its results file and of each
// record once it is on the disk (the publisher reads it back and sends it in its turn), and its
// status: "recording" at the beginning (or once publishing starts), "module away" when the
// recording failed. What the publishers have to say (the broker away, back, refusing) is said
// from the recording's thread.
output make_mqtt_output(publishing& run, const module& unit);

struct web_window;
// The broker of a module's records as it stands now, or nothing while it has none.
using broker_reading = std::function<std::optional<broker_view>()>;
// The page of the running recording (web/web.h): the module `unit`'s recording begun, each record,
// its end, and the broker as `broker` reads it (when the records are published). What the page's
// server has to say goes to `say`.
output make_web_output(web_window& window, const module& unit, say_function say, broker_reading broker = {});

// How the console shows one module's recording: on a terminal the table drawn again whole under
// `above_table`, or its row of the run's `board` when several modules share the terminal; elsewhere
// its log form; every line after `mark`; with `stop_hint` how to stop.
struct console_form {
  bool on_terminal = false;
  std::size_t rows_limit = default_console_rows;
  std::string above_table;
  std::string mark;
  bool stop_hint = true;
  std::shared_ptr<channel_voice> voice;  // the module's, across its recordings
  std::shared_ptr<plant_board> board;    // the run's board, when several modules share a terminal
};

// The outputs of one module's recording into `file`, made in one place: the console in `form` (on
// standard output), the results file, the MQTT broker when `publishing` publishes (or may yet), and
// the page when there is a `window`. The file, the broker and the page say their lines on that console.
std::vector<output> make_outputs(csv_file file, const module& unit, const console_form& form, publishing* run,
                                 web_window* window = nullptr);

// Calls every output's note with `text`.
void note_all(std::vector<output>& outputs, std::string_view text);
