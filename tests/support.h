// Shared test helpers: a temporary working folder, child processes with piped input and output
// captured in files, the simulated module on a free loopback port, and a socat serial-line pair.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/pacer.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for something that must happen: only a hang reaches it, so no test
// depends on the machine's speed. A test of promptness contrasts with a much longer alternative.
inline constexpr std::chrono::milliseconds ample = 120s;

// Input registers of a module with fixed currents: 12.5, 4.0 and 20.0 mA, recorded with the
// example sensors as this record.
inline const std::string fixed_currents = "0,16712,0,16512,0,16800";
inline const std::string fixed_record = "53.125;0.0;100.0";
inline const std::string interrupt_message =
    "\nОстановка программы пользователем. Спасибо за использование приложения!\n";

// The message of the std::runtime_error that `action` throws, or "no failure".
std::string failure_of(const std::function<void()>& action);

struct tree_remover {
  void operator()(fs::path* dir) const;
};
// A fresh folder under the system's temporary folder, removed with everything in it.
using temp_dir = std::unique_ptr<fs::path, tree_remover>;
temp_dir make_temp_dir();

// Runs the test body with `dir` as the working directory and restores the previous one after.
struct cwd_restorer {
  void operator()(fs::path* previous) const;
};
using working_dir = std::unique_ptr<fs::path, cwd_restorer>;
working_dir enter_dir(const fs::path& dir);

std::string read_file(const fs::path& file);
void write_file(const fs::path& file, std::string_view bytes);

struct child_process {
  pid_t pid = 0;
  int input_fd = -1;  // the child's standard input, or -1 once closed
  fs::path output;    // the child's standard output
  fs::path errors;    // the child's standard error
  std::optional<int> exit_status;
};
// Kills the child if it still runs, reaps it and closes its input.
struct process_reaper {
  void operator()(child_process* child) const;
};
using process = std::unique_ptr<child_process, process_reaper>;

// Starts `argv` in `cwd` with TERM removed from the environment (so clearing the console prints
// nothing to standard output) and the locale set to C.UTF-8, standard output and error sent to
// files named after `name`.
process start_process(const std::vector<std::string>& argv, const fs::path& cwd, std::string_view name);
void send_input(const process& child, std::string_view text);
void close_input(const process& child);
// Waits until the child ends; its exit status, -signal when a signal ended it, or nullopt after `limit`.
std::optional<int> wait_for_exit(const process& child, std::chrono::milliseconds limit);
// A process descended from `ancestor` (a child, a grandchild…) whose name is `name`, or 0.
pid_t descendant_named(pid_t ancestor, const std::string& name);
// Waits until `file` holds `text`; false after `limit`.
bool wait_for_text(const fs::path& file, std::string_view text, std::chrono::milliseconds limit);

// Whether this kernel lets us be root of a new user and mount namespace, where a small tmpfs can be mounted.
bool namespaces_available();
// `text` in single quotes for /bin/sh.
std::string shell_quote(const std::string& text);
// The words of `text` split at white space, as a command line without quotes.
std::vector<std::string> words_of(const std::string& text);
// Runs the shell `script` as root of a new user and mount namespace, in `cwd`.
process start_in_mount_namespace(const std::string& script, const fs::path& cwd, std::string_view name);

struct simulator {
  process server;
  int port = 0;
};
// A TCP port on 127.0.0.1 that nothing listens on right now.
int unused_port();

// A real MQTT broker (mosquitto) on 127.0.0.1, started by a test with a configuration of its own.
struct broker {
  process server;
  int port = 0;      // plain MQTT
  int tls_port = 0;  // MQTT over TLS, when asked for: its certificate for "127.0.0.1" by `ca_file`
  fs::path ca_file;
  fs::path log;  // everything the broker does
};
// A test certificate authority ("ca.crt") and a server certificate for 127.0.0.1 signed by it
// ("server.crt", "server.key"), in `dir`.
void make_certificates(const fs::path& dir);
// Starts mosquitto in `dir` (its configuration, password file, certificates and persistence there)
// on `port` (0: a free one); with `password`, only the user "logger" with that password may publish;
// with `tls`, a TLS listener too, on `tls_port` (0: a free one). Waits until it listens.
broker start_broker(const fs::path& dir, const std::string& password = {}, bool tls = false, int port = 0,
                    int tls_port = 0);
// Subscribes with QoS 1 and a persistent session (`name`) to `topics`, writing "topic payload"
// lines to `dir`/`name`.out; returns once the subscription stands.
process start_subscriber(const broker& at, const fs::path& dir, const std::string& name, const std::string& topics);
// mosquitto_sub against `at` with `options`, and the test's credentials where the broker asks
// for a password.
std::vector<std::string> subscriber_command(const broker& at, const fs::path& dir,
                                            const std::vector<std::string>& options);

// Starts kalmeno-sim on 127.0.0.1 with `options`, in `dir`, on `port` (0: a free one).
simulator start_simulator(const fs::path& dir, const std::vector<std::string>& options = {}, int port = 0);

// A pair of connected pseudo-terminals made by socat, reachable as DIR/ttyA and `end_b`
// (DIR/ttyB when it is empty).
struct serial_pair {
  process socat;
  fs::path end_a;
  fs::path end_b;
};
serial_pair start_serial_pair(const fs::path& dir, const fs::path& end_b = {});
// Starts kalmeno-sim in RTU mode on `line`'s first end with `options`, in `dir`, and waits until it serves.
process start_rtu_simulator(const serial_pair& line, const fs::path& dir, const std::vector<std::string>& options = {});

// `argv` run as the unprivileged account nobody (65534) through setpriv, for a test run as root
// that needs an account which may not read or write what root may.
std::vector<std::string> as_nobody(const std::vector<std::string>& argv);
// Why the logger cannot run as nobody here (its build in a folder only root may enter, say), or
// empty when it can.
std::string why_nobody_cannot_run_the_logger();

// Two Enters for the screens, then protocol, unit id and poll period.
std::string questions(int protocol, int unit_id, int poll_period);
// Starts the program in `dir`.
process start_program(const fs::path& dir);

// The results files in `dir`, in time order (by name).
std::vector<fs::path> results_files(const fs::path& dir);
// The number of CR LF-ended records (header included) in `csv`.
std::size_t count_records(const std::string& csv);
// Waits until the only results file in `dir` holds `records` data records; its path. Bounded by
// progress: it gives up only when no record was added for `ample`.
fs::path wait_for_records(const fs::path& dir, std::size_t records);
// The data records of a results file (its header left out), each without its time stamp and CR LF:
// "53.125;0.0;100.0".
std::vector<std::string> records_without_time(const std::string& csv);
// Whether `done` comes true within `ample`, asked every 50 ms.
bool eventually(const std::function<bool()>& done);
// Starts the logger in `dir` with options (--protocol `protocol`, --unit `units`, --period
// `period`, then `more`), its standard input closed, its output in `dir`/program.out.
process start_logger(const fs::path& dir, const std::string& units, int period,
                     const std::vector<std::string>& more = {}, const std::string& protocol = "tcp");
// Checks the header of a make_config file, then one data record per pattern (written without the
// time stamp); records after those are left out when `more_allowed`.
void expect_records(const std::string& csv, const std::vector<std::string>& records, bool more_allowed = false);

// A workbook as openpyxl, an independent reader, sees it (tests/read_workbook.py): sheets with
// their cells as {"t": kind, "v": value} (numbers as exact hexadecimal floats), and charts.
// `rows` ("--rows", SHEET, FIRST, LAST) limits the reading to some rows of one sheet.
nlohmann::json read_workbook(const fs::path& workbook, const std::vector<std::string>& rows = {});
const nlohmann::json& sheet(const nlohmann::json& book, std::string_view name);
// A number cell holding exactly `value`, to the bit; a date-time cell; a text cell.
void expect_number(const nlohmann::json& cell, double value, const std::string& where);
void expect_time(const nlohmann::json& cell, const std::string& time, const std::string& where);
nlohmann::json text_cell(const std::string& value);

// A wall clock and a steady clock that move only when waited on or worked through; the wall clock
// is set by `step` once the steady clock reaches `step_at`.
struct fake_time {
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'800'000'000) +
                                             std::chrono::milliseconds(3500)};  // …:03.5
  std::chrono::steady_clock::time_point steady{std::chrono::seconds(1000)};
  std::chrono::steady_clock::time_point step_at = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds step{};
  std::vector<std::string> said;

  void pass(std::chrono::milliseconds length) {
    wall += length;
    steady += length;
    if (steady >= step_at) {
      wall += step;
      step_at = std::chrono::steady_clock::time_point::max();
    }
  }
  // Sets the wall clock by `length` once `after` more has passed.
  void set_clock(std::chrono::milliseconds after, std::chrono::milliseconds length) {
    step_at = steady + after;
    step = length;
  }
  pacing_clock clock() {
    return {[this] { return wall; }, [this] { return steady; },
            [this](std::chrono::milliseconds length) { pass(length); }};
  }
  say_function say() {
    return [this](std::string_view line) { said.emplace_back(line); };
  }
  std::int64_t wall_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch()).count();
  }
};

// A complete configuration whose TCP settings point at 127.0.0.1:`port`.
nlohmann::json make_config(int port);
// `config` as the settings room reads it from a file.
configuration configuration_of(const nlohmann::json& config);
void write_config(const fs::path& dir, const nlohmann::json& config);
