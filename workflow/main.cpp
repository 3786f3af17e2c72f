// Kalmeno DezovaZeziza: the entry point, the operator's start-up dialogue or a start from options
// (the run driver) and the recording loop. The driver owns the link from its creation to its
// close; Ctrl+C after the three questions and every way out of the run close it exactly once.
#include <fmt/core.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device/device.h"
#include "measure/measure.h"
#include "platform/platform.h"
#include "record/record.h"
#include "settings/settings.h"
#include "text/text.h"
#include "workflow/about_prog.h"
#include "workflow/console.h"
#include "workflow/live_table.h"
#include "workflow/options.h"

namespace {

constexpr std::string_view banner_rule = "-------------------------------------------";

// Holding registers 0..5 in write order; register 6 gets the unit id itself.
constexpr std::array<std::string_view, 6> holding_keys = {
    "holding_configuration/ch1_update_period_ms", "holding_configuration/ch2_update_period_ms",
    "holding_configuration/ch3_update_period_ms", "holding_configuration/ch1_average_range",
    "holding_configuration/ch2_average_range",    "holding_configuration/ch3_average_range",
};
constexpr int unit_id_register = 6;

// How often a recording that keeps going tries to reach the module again after a failed cycle.
constexpr int reconnect_seconds = 10;

// How long the way out waits for another program to let go of the results file.
constexpr std::chrono::seconds waiting_records_patience{20};

constexpr std::string_view interrupt_message =
    "\nОстановка программы пользователем. Спасибо за использование приложения!";

void print_line(std::string_view text) {
  fmt::print("{}\n", text);
}

// Writes holding registers 0..6, each value looked up just before its write; the first failure
// stops the sequence and is reported, the writes already made stay.
void update_holding_registers(modbus_t* link, int unit_id, const nlohmann::json& config) {
  try {
    for (std::size_t address = 0; address < holding_keys.size(); ++address) {
      write_holding_register(link, unit_id, static_cast<int>(address),
                             lookup_register_value(config, holding_keys[address]));
      throw_if_interrupted();
    }
    // Registers 0..5 reached the unit, so its id is one byte (0..255) and fits the register.
    write_holding_register(link, unit_id, unit_id_register, static_cast<std::uint16_t>(unit_id));
    throw_if_interrupted();
    print_line("Значения Holding-регистров успешно обновлены!");
  } catch (const std::exception& e) {
    throw_if_interrupted();
    fmt::print("Ошибка при записи регистров: {}\n", describe(e));
  }
}

// On a terminal the whole table is drawn again on a cleared screen; into a file, a pipe or a
// service's journal only the new row is added, so the log grows by one row a cycle.
void show_table(live_table& table, bool on_terminal) {
  if (!on_terminal) return print_newest_row(table, stdout);
  clear_console();
  print_live_table(table, stdout);
}

// One cycle: read (unless the registers were read already), decode, scale, show, record, wait.
// Any failure throws.
void run_cycle(modbus_t* link, int unit_id, int poll_period, csv_file& file, live_table& table, bool on_terminal,
               const std::optional<input_registers>& read_already) {
  const input_registers registers = read_already ? *read_already : read_input_registers(link, unit_id);
  throw_if_interrupted();
  const currents measured = decode_currents(registers);
  print_line(format_currents_line(measured));
  const channel_values values = get_sensor_values(measured);
  const std::tm now = current_local_time();
  append_row(table, now, values);
  show_table(table, on_terminal);
  write_csv_file(file, now, values);
  wait_seconds(poll_period);
}

// The log form's table ends with its closing rule once the recording ends.
void close_table_log(const live_table& table, bool on_terminal) {
  if (!on_terminal && table.rows_recorded > 0) std::fputs(table.closing_rule.c_str(), stdout);
}

// How a recording ended when Ctrl+C did not end it.
enum class recording_end { cycle_failed, file_failed };

// Says which results file the recording writes, and when its name had to differ, why.
void announce_file(const csv_file& file) {
  if (file.name == file.preferred_name) return print_line("Создан файл: " + file.name);
  fmt::print("Создан файл: {} (файл с именем {} уже есть)\n", file.name, file.preferred_name);
}

// What the recording is given: the link and the unit, the period, whether the dialogue waits for
// Enter before the first cycle (a recording from options does not), the registers of the first
// cycle when they were read already, and a line to show above the table on a terminal.
struct recording_start {
  modbus_t* link = nullptr;
  int unit_id = 0;
  int poll_period = 0;
  bool ask_enter = false;
  std::optional<input_registers> first;
  std::string above_table;
};

// Records into the new results file `file` until a cycle fails (reported here) or Ctrl+C
// (passed on). Either way, records that another program kept out of the file are saved before
// the end.
recording_end record_measurements(recording_start start, csv_file file) {
  announce_file(file);
  print_line("Для остановки программы нажмите Ctrl+C");
  if (start.ask_enter) wait_for_enter("Для продолжения нажмите Enter...");
  const bool on_terminal = is_terminal(stdout);
  live_table table = make_live_table(file.titles, table_rows_limit());
  if (on_terminal) table.above = std::move(start.above_table);
  try {
    while (true) {
      run_cycle(start.link, start.unit_id, start.poll_period, file, table, on_terminal,
                std::exchange(start.first, std::nullopt));
    }
  } catch (const operator_interrupt&) {
    close_table_log(table, on_terminal);
    save_waiting_records(file, waiting_records_patience);
    throw;
  } catch (const std::exception& e) {
    close_table_log(table, on_terminal);
    // A request cut short by Ctrl+C is the operator's stop, not a failed cycle.
    if (!interrupt_requested()) fmt::print("Ошибка при чтении регистров: {}\n", describe(e));
    save_waiting_records(file, waiting_records_patience);
    throw_if_interrupted();
    return dynamic_cast<const results_file_error*>(&e) ? recording_end::file_failed : recording_end::cycle_failed;
  }
}

void print_connected_banner(protocol chosen) {
  print_line(banner_rule);
  print_line(chosen == protocol::tcp ? "Успешное подключение устройства Modbus TCP!"
                                     : "Успешное подключение устройства Modbus RTU!");
  print_line(banner_rule);
}

// Creates and opens the link; null after the failure message when it does not open (with the
// reason on a line of its own when `explain`: a recording from options is read in a journal).
modbus_link connect_module(protocol chosen, const nlohmann::json& config, bool explain) {
  modbus_link link = create_link(config, chosen);
  try {
    open_link(link.get());
  } catch (const std::exception& e) {
    // An interrupted TCP connect fails with EINTR: that is the operator's Ctrl+C, not a bad setting.
    throw_if_interrupted();
    print_line("Не удалось подключиться к устройству. Проверьте настройки.");
    if (explain) fmt::print("Причина: {}\n", describe(e));
    return nullptr;
  }
  print_connected_banner(chosen);
  return link;
}

// The dialogue after the link is open; the link is closed by the caller on every way out.
void configure_and_record(modbus_t* link, int unit_id, int poll_period, const nlohmann::json& config) {
  print_line("Желаете обновить значения Holding-регистров прибора?");
  if (read_integer("0 - не обновлять, 1 - обновить: ") == 1) update_holding_registers(link, unit_id, config);

  print_line("Программа готова начать запись данных в файл. Требуется подтверждение.");
  if (read_integer("0 - завершить программу, 1 - начать запись: ") != 1) {
    print_line("Благодарим за использование приложения!");
    return;
  }
  record_measurements({link, unit_id, poll_period, true, std::nullopt, {}}, create_csv_file());
}

// The statuses of a recording from options, for the services and scripts that start it.
constexpr int status_stopped = 0;  // Ctrl+C or SIGTERM
constexpr int status_failed = 1;   // the link, a cycle or the results file failed

// "22 с", "1 мин 5 с", "2 ч 0 мин 5 с".
std::string format_duration(long long seconds) {
  if (seconds < 60) return fmt::format("{} с", seconds);
  if (seconds < 3600) return fmt::format("{} мин {} с", seconds / 60, seconds % 60);
  return fmt::format("{} ч {} мин {} с", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

// What a recording that keeps going remembers of its run, for the operator who comes back.
struct run_history {
  int files = 0;
  std::time_t broke_off = 0;  // when the last recording ended
};

// The line above a later recording's table: the files of this run and its last break.
std::string outage_line(const run_history& history, std::time_t resumed) {
  return fmt::format("Файлов результатов за этот запуск: {}. Последний перерыв в записи: с {} по {} ({}).\n",
                     history.files, format_time_stamp(to_local_time(history.broke_off)),
                     format_time_stamp(to_local_time(resumed)), format_duration(resumed - history.broke_off));
}

// A recording that could start: its link, its first registers and its results file.
struct started_recording {
  modbus_link link;
  input_registers first{};
  csv_file file;
};

// One attempt to start a recording: config.json read afresh, the link opened (the holding
// registers written, the first time it opens, when asked), the first registers read and the
// results file created, so that no file is made without a record and none is promised before it
// exists. nullopt after one line saying why not: anything a person can mend (config.json, the
// module, the line) is tried again. A results file that cannot be created ends the run (thrown).
std::optional<started_recording> try_to_start(const run_options& options, bool first_attempt, bool& holding_due) {
  started_recording started;
  bool reached = false;  // config.json was read and the link created: the module is what failed
  try {
    const nlohmann::json config = read_config();
    started.link = create_link(config, *options.chosen);
    reached = true;
    open_link(started.link.get());
    throw_if_interrupted();
    if (first_attempt) print_connected_banner(*options.chosen);
    if (std::exchange(holding_due, false)) update_holding_registers(started.link.get(), options.unit_id, config);
    started.first = read_input_registers(started.link.get(), options.unit_id);
    throw_if_interrupted();
    reached = false;
    started.file = create_csv_file();
    return started;
  } catch (const results_file_error&) {
    throw;
  } catch (const std::exception& e) {
    throw_if_interrupted();
    const std::string when = format_time_stamp(current_local_time());
    if (reached) {
      fmt::print("{}: модуль недоступен ({}); следующая попытка через {} с.\n", when, describe(e), reconnect_seconds);
    } else {
      fmt::print("{}: {}; следующая попытка через {} с.\n", when, describe(e), reconnect_seconds);
    }
    return std::nullopt;
  }
}

// Records, and after each failed cycle closes the link, tries every reconnect_seconds to reach the
// module again and starts a new recording (a new results file) once it answers. Ends on Ctrl+C
// (thrown) or a results file that cannot be created or written (status_failed).
int keep_recording(const run_options& options) {
  run_history history;
  bool holding_due = options.update_holding;
  for (bool first_attempt = true;; first_attempt = false) {
    if (!first_attempt) wait_seconds(reconnect_seconds);
    std::optional<started_recording> started = try_to_start(options, first_attempt, holding_due);
    if (!started) continue;
    const std::time_t resumed = std::time(nullptr);
    if (++history.files > 1) {
      fmt::print("{}: модуль снова отвечает, начинается новая запись.\n", format_time_stamp(to_local_time(resumed)));
    }
    recording_start start{started->link.get(), options.unit_id, options.poll_period, false, started->first,
                          history.files > 1 ? outage_line(history, resumed) : ""};
    if (record_measurements(std::move(start), std::move(started->file)) == recording_end::file_failed) {
      return status_failed;
    }
    started->link.reset();
    history.broke_off = std::time(nullptr);
    fmt::print("Повторное подключение к модулю каждые {} с, первая попытка в {}.\n", reconnect_seconds,
               format_time_stamp(to_local_time(history.broke_off + reconnect_seconds)));
  }
}

// Runs `steps` once Ctrl+C is the operator's stop: it ends them with the interrupt message and
// status_stopped. Otherwise the status `steps` gives.
int run_until_stopped(const std::function<int()>& steps) {
  install_interrupt_handler();
  try {
    return steps();
  } catch (const operator_interrupt&) {
    print_line(interrupt_message);
  } catch (const std::exception&) {
    // A step that Ctrl+C cut short (reading config.json, say) is the operator's stop as well.
    if (!interrupt_requested()) throw;
    print_line(interrupt_message);
  }
  return status_stopped;
}

// The dialogue: the two screens, the three questions, then the link and the recording. Every
// orderly end is status 0.
void run_dialogue() {
  clear_console();
  title_page();
  annotation_page();

  print_line("Выберите протокол обмена данными.");
  const protocol chosen = read_integer("0 - Modbus RTU, 1 - Modbus TCP: ") == 1 ? protocol::tcp : protocol::rtu;
  print_line("Введите Modbus ID устройства:");
  const int unit_id = read_integer("Значение в диапазоне 1...127: ");
  print_line("Введите период опроса устройства для записи значений.");
  const int poll_period = read_integer("Период опроса прибора в секундах: ");

  run_until_stopped([&] {
    const nlohmann::json config = read_config();
    const modbus_link link = connect_module(chosen, config, false);
    if (link) configure_and_record(link.get(), unit_id, poll_period, config);
    return 0;
  });
}

// Recording from the command line: the same steps with the answers given, and no Enter to wait
// for. Its status says how it ended: status_stopped only for Ctrl+C or SIGTERM.
int run_unattended(const run_options& options) {
  return run_until_stopped([&] {
    if (options.keep_recording) return keep_recording(options);
    const nlohmann::json config = read_config();
    const modbus_link link = connect_module(*options.chosen, config, true);
    if (!link) return status_failed;
    if (options.update_holding) update_holding_registers(link.get(), options.unit_id, config);
    record_measurements({link.get(), options.unit_id, options.poll_period, false, std::nullopt, {}},
                        create_csv_file());
    return status_failed;  // the recording returns only when it failed
  });
}

}  // namespace

int main(int argc, char** argv) {
  use_utf8_console();
  int status = 0;
  try {
    const run_options options = parse_options(utf8_arguments(argc, argv));
    if (options.help) {
      fmt::print("{}", options_help);
    } else if (options.version) {
      fmt::print("{}\n", version_text);
    } else if (options.chosen) {
      status = run_unattended(options);
    } else {
      run_dialogue();
    }
  } catch (const options_error& e) {
    fmt::print(stderr, "{}\n", e.what());
    status = 2;
  } catch (const std::exception& e) {
    fmt::print("\nРабота программы прервана: {}\n", describe(e));
    status = 1;
  }
  keep_own_window_open(close_window_prompt);
  return status;
}
