// The recording: one cycle (read the module's registers, decode, scale, hand the cycle to every
// output), the loop that repeats it until a cycle fails or the operator stops it, the holding
// update, and the policy that keeps a recording from options going through outages: config.json
// read afresh, the link opened again, a new results file once the module answers. It reaches the
// module only through plain functions, so that it runs as well against a scripted module in a test.
#pragma once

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

// Reads input registers 0..5 of the module; throws on any failure.
using register_source = std::function<input_registers()>;

// An open link to the module as a recording uses it: reading its input registers and writing one
// holding register (address, value); each throws on failure. The link closes with the last copy.
struct module_connection {
  register_source read;
  std::function<void(int address, std::uint16_t value)> write_holding;
};

// The connection over the open `link` (the link closes with the last copy of the pointer) to
// the unit `unit_id`.
module_connection connection_over(std::shared_ptr<modbus_t> link, int unit_id);

// Creates the link of `chosen` from `config` and opens it: the connection to `unit_id`. Throws
// settings_error for config.json's own problems, std::runtime_error saying why the link does not
// open ("соединение отвергнуто").
module_connection open_module(const nlohmann::json& config, protocol chosen, int unit_id);

// Writes holding registers 0..5 from config.json's holding_configuration and register 6 with
// `unit_id`, each value looked up just before its write; the first failure stops the sequence
// (the writes already made stay). The line that says how it went.
std::string update_holding_registers(const module_connection& module, int unit_id, const nlohmann::json& config);

// The results file of a recording starting now: its titles from `config`, its name from the time.
// Throws results_file_error when it cannot be created, std::runtime_error when a title is missing.
csv_file create_results_file(const nlohmann::json& config);

// What a recording begins its outputs with, for the results file `file`.
recording_begin begin_of(const csv_file& file);

// The outputs of a recording into the results file `file` from the logger: the console (on
// standard output) and the file itself. `above_table`: a line above a terminal's table, or empty.
std::vector<output> standard_outputs(csv_file file, std::string above_table = {});

// Sleeps `seconds` whole seconds, waking at once on Ctrl+C (throws operator_interrupt).
// Throws std::runtime_error for a negative period.
void wait_seconds(int seconds);

// One cycle: the registers read from `source` (unless they were `read_already`), decoded and
// scaled, each step's words noted (a pair that cannot be decoded, the currents line, a scaling
// that failed), and the cycle handed to every output in turn. Any failure throws.
void run_cycle(const register_source& source, std::vector<output>& outputs,
               const std::optional<input_registers>& read_already = std::nullopt);

struct recording_plan {
  int poll_period = 0;                       // seconds of pause after each cycle
  std::function<void()> before_first_cycle;  // the dialogue's «press Enter», or empty
};

// Begins `outputs` with `begin`, then records cycles from `source` (the first from `first` when
// the registers were read already) until a cycle fails: every output is ended with the failure and
// its reason returned (cycle_failed, or file_failed for a results file that cannot be written).
// Ctrl+C ends every output as stopped and throws operator_interrupt.
end_reason record(const recording_plan& plan, const register_source& source, std::vector<output>& outputs,
                  const recording_begin& begin, std::optional<input_registers> first = std::nullopt);

// A recording from options that keeps going through outages.
struct unattended_plan {
  int unit_id = 1;
  int poll_period = 0;
  bool update_holding = false;  // written the first time the link opens
  int retry_seconds = 10;       // between attempts to start a recording again
  std::string connected_banner;  // said the first time the link opens
  say_function say;              // the lines between recordings
  // Opens a link to the module with the settings of `config`; throws saying why it cannot.
  std::function<module_connection(const nlohmann::json& config)> connect;
  // The outputs of one recording into `file`, with `above_table` for a terminal's table.
  std::function<std::vector<output>(csv_file file, std::string above_table)> outputs;
};

// Records, and after each failed cycle closes the link and tries every retry_seconds to start a
// new recording: config.json read afresh, the link opened, the first registers read and a new
// results file created, so that no file is made without a record. Every problem a person can mend
// is one line and another attempt. Returns file_failed when a results file cannot be created or
// written; Ctrl+C throws operator_interrupt.
end_reason keep_recording(const unattended_plan& plan);
