// The recording: one loop over the modules of a bus (one module is a bus of one), each module's
// cycle (read its registers, decode, scale, hand the cycle to its outputs), and the one place that
// says what a failure means: the bus gone, a module silent or wrong, the results file, the
// operator's stop. Without keep_recording the first failure ends the recording; with it a module
// that fails is set aside and asked again, and a bus on which no module records is closed and
// opened again, until the operator stops it. It reaches config.json, the bus, the outputs, the
// clock and the person only through the plain functions of a recording_world, so that it runs as
// well against a scripted bus and a fake clock in a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "model/model.h"
#include "recording/output.h"
#include "recording/pacer.h"
#include "results/writer.h"
#include "settings/settings.h"

// An open link to the modules on one bus (one module, or several behind one gateway or on one
// RS-485 line), as a recording uses it: reading a unit's input registers, waiting for the reply up
// to `patience` when given, and writing one of its holding registers (address, value). Each throws
// on failure, link_error when the bus itself is gone. The link closes with the last copy.
struct bus_connection {
  std::function<input_registers(int unit, std::optional<std::chrono::milliseconds> patience)> read;
  std::function<void(int unit, int address, std::uint16_t value)> write_holding;
};

// The connection over `link`, which it owns from now on.
bus_connection connection_over(modbus_link link);

// Creates the link of `chosen` from `config` and opens it. Throws settings_error for config.json's
// own problems, std::runtime_error saying why the link does not open ("соединение отвергнуто"),
// operator_interrupt when Ctrl+C cut the opening short.
bus_connection open_bus(const configuration& config, protocol chosen);

// Writes holding registers 0..5 of `unit` from `holding`, each value taken just before its write,
// then register 6 with the unit's id; the first failure stops the sequence (the writes already
// made stay). The line that says how it went.
std::string update_holding_registers(const bus_connection& bus, const module& unit,
                                     const setting<holding_values>& holding);

// What a recording begins its outputs with, for the results file `file`.
recording_begin begin_of(const csv_file& file);

// "id2: " or "boiler-id1: " before each line of one module of several; nothing for one module.
std::string mark_of(const module& unit);

// Said when the bus does not open and the recording cannot go on.
inline constexpr std::string_view cannot_connect_message = "Не удалось подключиться к устройству. Проверьте настройки.";

// What a recording of one module has been through in this run, for the line above a terminal's
// table: how many results files, and when the last one ended.
struct recording_story {
  int files = 0;  // the files of this module before this one
  std::time_t broke_off = 0;
};

// The line above a terminal's table in a later recording of a run: the files of this run and the
// last break, which ended at `resumed`.
std::string outage_line(const recording_story& story, std::time_t resumed);

// How a recording goes.
struct recording_plan {
  std::vector<module> modules;
  int poll_period = 0;          // seconds of pause after each cycle, or the grid's step
  bool fixed_rate = false;      // cycles on the clock's grid
  bool update_holding = false;  // each module's holding registers, the first time the bus opens
  // After a failure: a module set aside and asked again every retry_seconds (with probe_patience
  // once it was asked since the bus opened), a bus without a recording module opened again; else
  // the first failure ends the recording.
  bool keep_recording = false;
  int retry_seconds = 10;
  std::chrono::milliseconds probe_patience{200};
  // A record the broker has not acknowledged this long is said, and the connection made again.
  std::chrono::seconds acknowledgement_patience{30};
};

// What a recording reaches the world through.
struct recording_world {
  std::function<configuration()> read_settings;              // config.json, afresh; throws settings_error
  std::function<bus_connection(const configuration&)> open;  // the bus; throws why it does not open
  std::function<void()> opened;                              // the bus opened for the first time, or empty
  // The outputs of a new recording of `unit` into `file`.
  std::function<std::vector<output>(csv_file file, const module& unit, const recording_story& story)> outputs;
  std::function<void()> before_first_cycle;  // the dialogue's «press Enter», or empty
  say_function say;                          // the lines of the recording as a whole
  const pacing_clock* clock = &system_pacing_clock();
};

// Records the plan's modules, each into its own results file, in turn in every cycle over the one
// bus, until a failure ends it (its reason: cycle_failed, also for a bus that does not open, or
// file_failed for a results file that cannot be written). Without keep_recording each results file
// is made at the start, before its first read, as the dialogue shows it; with it only once its
// module has answered, so that no file is left without a record. Every module's settings are checked
// before the bus is opened (settings_error, naming the module when there are several); a results
// file that cannot be created throws results_file_error. Ctrl+C ends every recording as stopped and
// throws operator_interrupt.
end_reason run_recording(const recording_plan& plan, const recording_world& world);

// What run_recording does first: removes what a power cut left of results and statuses files being
// made. Once per run, before any recording begins a file.
void remove_recording_leftovers();
// run_recording without that first step: one link's recording among several.
end_reason record_modules(const recording_plan& plan, const recording_world& world);

// One cycle of one module: the registers read from `bus` (unless they were `read_already`),
// decoded and scaled with the sensors `sensor_section` gives once they are read, each step's words noted (a pair that cannot be
// decoded, the currents line, a scaling that failed), and the cycle handed to every output in
// turn. Any failure throws.
void run_cycle(const std::function<input_registers()>& read, std::vector<output>& outputs, std::size_t number,
               const std::function<setting<sensors>()>& sensor_section,
               const std::optional<input_registers>& read_already = std::nullopt);
