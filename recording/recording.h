// The recording: one cycle (read a module's registers, decode, scale, hand the cycle to every
// output), the loop that repeats it until a cycle fails or the operator stops it, the holding
// update, and the policies that keep a recording from options going through outages: one module
// (config.json read afresh, the link opened again, a new results file once the module answers) or
// several on one line (a module that does not answer set aside and asked again, the others going
// on). It reaches the modules only through plain functions, so that it runs as well against a
// scripted module in a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device.h"
#include "model/model.h"
#include "record/record.h"
#include "recording/output.h"
#include "recording/pacer.h"

// Reads input registers 0..5 of the module; throws on any failure.
using register_source = std::function<input_registers()>;

// An open link to the modules on one line (one module, or several behind one gateway or on one
// RS-485 line), as a recording uses it: reading a unit's input registers, waiting for the reply up
// to `patience` when given, and writing one of its holding registers (address, value). Each
// throws on failure, link_error when the link itself is gone. The link closes with the last copy.
struct line_connection {
  std::function<input_registers(int unit, std::optional<std::chrono::milliseconds> patience)> read;
  std::function<void(int unit, int address, std::uint16_t value)> write_holding;
};

// The connection over the open `link` (it closes with the last copy of the pointer).
line_connection connection_over(std::shared_ptr<modbus_t> link);

// Creates the link of `chosen` from `config` and opens it. Throws settings_error for config.json's
// own problems, std::runtime_error saying why the link does not open ("соединение отвергнуто").
line_connection open_line(const nlohmann::json& config, protocol chosen);

// The source of the unit `unit`'s registers over `line`.
register_source source_of(const line_connection& line, int unit);

// Writes holding registers 0..5 of `unit` from config.json's holding_configuration (the one of
// `settings_unit` in `modules`, when it has one) and register 6 with the unit id itself, each value
// looked up just before its write; the first failure stops the sequence (the writes already made
// stay). The line that says how it went.
std::string update_holding_registers(const line_connection& line, int unit, const nlohmann::json& config,
                                     std::optional<int> settings_unit = std::nullopt);

// Checks the settings of every module of `units` in `config` before anything is opened: its
// sensors' titles and ranges, and with `holding` its holding values. Throws settings_error whose
// text names the module ("модуль 2: config.json: modules/2/current_sensors/…").
void check_module_settings(const nlohmann::json& config, const std::vector<int>& units, bool holding);

// The results file of a recording starting now: its titles from `config` (the sensors of
// `settings_unit`, when it has its own), its name from the time (and `name_unit` when several
// modules record). Throws results_file_error when it cannot be created, settings_error when a
// title is missing.
csv_file create_results_file(const nlohmann::json& config, std::optional<int> settings_unit = std::nullopt,
                             std::optional<int> name_unit = std::nullopt);

// What a recording begins its outputs with, for the results file `file`.
recording_begin begin_of(const csv_file& file);

// The outputs of a recording of the module `unit` into the results file `file` from the logger:
// the console (on standard output), the file itself, and the MQTT broker when there is `publishing`.
// `above_table`: a line above a terminal's table, or empty; `stop_hint`: say how to stop (once a run).
std::vector<output> standard_outputs(csv_file file, std::string above_table, bool stop_hint, int unit,
                                     publishing* run = nullptr);
// The outputs of one module of several on a line: the console's log form with every line marked
// "id<unit>: ", the file itself, and the MQTT broker when there is `publishing`.
std::vector<output> marked_outputs(csv_file file, int unit, bool stop_hint, publishing* run = nullptr);

// Sleeps `seconds` whole seconds, waking at once on Ctrl+C (throws operator_interrupt).
// Throws std::runtime_error for a negative period.
void wait_seconds(int seconds);

// One cycle: the registers read from `source` (unless they were `read_already`), decoded and
// scaled (with the sensors of `settings_unit`, when it has its own), each step's words noted (a
// pair that cannot be decoded, the currents line, a scaling that failed), and the cycle handed to
// every output in turn. Any failure throws.
void run_cycle(const register_source& source, std::vector<output>& outputs,
               const std::optional<input_registers>& read_already = std::nullopt,
               std::optional<int> settings_unit = std::nullopt);

struct recording_plan {
  int poll_period = 0;                       // seconds of pause after each cycle, or the grid's step
  bool fixed_rate = false;                   // cycles on the clock's grid
  std::optional<int> settings_unit;          // whose sensors scale the currents
  std::function<void()> before_first_cycle;  // the dialogue's «press Enter», or empty
};

// Begins `outputs` with `begin`, then records cycles from `source` (the first from `first` when
// the registers were read already) until a cycle fails: every output is ended with the failure and
// its reason returned (cycle_failed, or file_failed for a results file that cannot be written).
// The cycles start as `pace` says (one of the plan's own when null), the first on the grid's next
// slot unless it was reached already. Ctrl+C ends every output as stopped and throws
// operator_interrupt.
end_reason record(const recording_plan& plan, const register_source& source, std::vector<output>& outputs,
                  const recording_begin& begin, std::optional<input_registers> first = std::nullopt,
                  pacer* pace = nullptr);

// A recording from options that keeps going through outages.
struct unattended_plan {
  int unit_id = 1;
  int poll_period = 0;
  bool fixed_rate = false;
  bool update_holding = false;   // written the first time the link opens
  int retry_seconds = 10;        // between attempts to start a recording again
  std::string connected_banner;  // said the first time the link opens
  say_function say;              // the lines between recordings
  // Opens the link with the settings of `config`; throws saying why it cannot.
  std::function<line_connection(const nlohmann::json& config)> connect;
  // The outputs of one recording into `file`, with `above_table` for a terminal's table.
  std::function<std::vector<output>(csv_file file, std::string above_table)> outputs;
};

// Records, and after each failed cycle closes the link and tries every retry_seconds to start a
// new recording: config.json read afresh, the link opened, the first registers read and a new
// results file created, so that no file is made without a record. Every problem a person can mend
// is one line and another attempt. Returns file_failed when a results file cannot be created or
// written; Ctrl+C throws operator_interrupt.
end_reason keep_recording(const unattended_plan& plan);

// A recording from options of several modules on one line.
struct line_plan {
  std::vector<int> units;
  int poll_period = 0;
  bool fixed_rate = false;
  bool update_holding = false;  // each module's, the first time the link opens
  bool keep_recording = false;
  int retry_seconds = 10;  // between attempts to reach a module set aside, or to open the link again
  std::chrono::milliseconds probe_patience{200};  // how long a module set aside is waited for
  std::string connected_banner;                   // said the first time the link opens
  say_function say;                               // the lines of the line as a whole
  std::function<line_connection(const nlohmann::json& config)> connect;
  // The outputs of one module's recording into `file`.
  std::function<std::vector<output>(csv_file file, int unit)> outputs;
};

// Records every module of the line, each into its own results file, in turn in every cycle over
// the one link. Every module's settings are checked first (settings_error, naming the module).
// Without keep_recording the first failed cycle of any module ends the recording, every file
// closed in order: its reason is returned, and cycle_failed when the link does not open (after
// the line saying why). With keep_recording a module that does not answer is set aside (its file
// ends, a line says so) and asked once every retry_seconds with a short time-out while the others
// go on; once it answers it starts a new file. A link that is gone sets every module aside and is
// opened again every retry_seconds. Returns file_failed when a results file cannot be created or
// written; Ctrl+C throws operator_interrupt.
end_reason record_line(const line_plan& plan);
