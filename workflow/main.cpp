// Kalmeno DezovaZeziza: the entry point, the operator's start-up dialogue or a start from options
// (the run driver) and the recording loop. The driver owns the link from its creation to its
// close; Ctrl+C after the three questions and every way out of the run close it exactly once.
#include <fmt/core.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "device/device.h"
#include "measure/measure.h"
#include "record/record.h"
#include "platform/platform.h"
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

// One cycle: read, decode, scale, show, record, wait. Any failure throws.
void run_cycle(modbus_t* link, int unit_id, int poll_period, csv_file& file, live_table& table, bool on_terminal) {
  const input_registers registers = read_input_registers(link, unit_id);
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

// Creates the results file and records until a cycle fails (reported here) or Ctrl+C (passed on).
// Either way, records that another program kept out of the file are saved before the end. The
// dialogue waits for Enter before the first cycle (`ask_enter`); a recording from options does not.
void record_measurements(modbus_t* link, int unit_id, int poll_period, bool ask_enter) {
  csv_file file = create_csv_file();
  print_line("Создан файл: " + file.name);
  print_line("Для остановки программы нажмите Ctrl+C");
  if (ask_enter) wait_for_enter("Для продолжения нажмите Enter...");
  const bool on_terminal = is_terminal(stdout);
  live_table table = make_live_table(file.titles, table_rows_limit());
  try {
    while (true) run_cycle(link, unit_id, poll_period, file, table, on_terminal);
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
  }
}

modbus_link connect_module(protocol chosen, const nlohmann::json& config) {
  modbus_link link = create_link(config, chosen);
  const bool opened = open_link(link.get());
  // An interrupted TCP connect fails with EINTR: that is the operator's Ctrl+C, not a bad setting.
  throw_if_interrupted();
  if (!opened) {
    print_line("Не удалось подключиться к устройству. Проверьте настройки.");
    return nullptr;
  }
  print_line(banner_rule);
  print_line(chosen == protocol::tcp ? "Успешное подключение устройства Modbus TCP!"
                                     : "Успешное подключение устройства Modbus RTU!");
  print_line(banner_rule);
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
  record_measurements(link, unit_id, poll_period, true);
}

// Runs `steps` once Ctrl+C is the operator's stop: it ends them with the interrupt message.
void run_until_stopped(const std::function<void()>& steps) {
  install_interrupt_handler();
  try {
    steps();
  } catch (const operator_interrupt&) {
    print_line(interrupt_message);
  } catch (const std::exception&) {
    // A step that Ctrl+C cut short (reading config.json, say) is the operator's stop as well.
    if (!interrupt_requested()) throw;
    print_line(interrupt_message);
  }
}

// The dialogue: the two screens, the three questions, then the link and the recording.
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
    const modbus_link link = connect_module(chosen, config);
    if (link) configure_and_record(link.get(), unit_id, poll_period, config);
  });
}

// Recording from the command line: the same steps with the answers given, and no Enter to wait for.
void run_unattended(const run_options& options) {
  run_until_stopped([&] {
    const nlohmann::json config = read_config();
    const modbus_link link = connect_module(*options.chosen, config);
    if (!link) return;
    if (options.update_holding) update_holding_registers(link.get(), options.unit_id, config);
    record_measurements(link.get(), options.unit_id, options.poll_period, false);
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
    } else if (options.chosen) {
      run_unattended(options);
    } else {
      run_dialogue();
    }
  } catch (const options_error& e) {
    fmt::print("{}\n", e.what());
    status = 2;
  } catch (const std::exception& e) {
    fmt::print("\nРабота программы прервана: {}\n", describe(e));
    status = 1;
  }
  keep_own_window_open(close_window_prompt);
  return status;
}
