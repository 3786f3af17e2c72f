// Kalmeno DezovaZeziza: the entry point, and the run driver: the operator's start-up dialogue, or
// a start from options. The driver owns the link from its creation to its close; Ctrl+C after the
// three questions and every way out of the run close it exactly once. The recording itself is the
// recording room's.
#include <fmt/core.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "device/device.h"
#include "platform/platform.h"
#include "recording/mqtt.h"
#include "recording/recording.h"
#include "settings/settings.h"
#include "text/text.h"
#include "workflow/about_prog.h"
#include "workflow/console.h"
#include "workflow/options.h"

namespace {

constexpr std::string_view interrupt_message =
    "\nОстановка программы пользователем. Спасибо за использование приложения!";

// The statuses of a recording from options, for the services and scripts that start it.
constexpr int status_stopped = 0;  // Ctrl+C or SIGTERM
constexpr int status_failed = 1;   // the link, a cycle or the results file failed

void print_line(std::string_view text) {
  fmt::print("{}\n", text);
}

std::string connected_banner(protocol chosen) {
  constexpr std::string_view rule = "-------------------------------------------";
  return fmt::format("{}\n{}\n{}", rule,
                     chosen == protocol::tcp ? "Успешное подключение устройства Modbus TCP!"
                                             : "Успешное подключение устройства Modbus RTU!",
                     rule);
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
  print_line(connected_banner(chosen));
  return link;
}

// The connection over the run driver's own link, which it closes itself.
line_connection borrowed_connection(modbus_t* link) {
  return connection_over(std::shared_ptr<modbus_t>(link, [](modbus_t*) {}));
}

// Records the unit `unit_id` over the open link into a new results file until a cycle fails; its
// reason. `plan.settings_unit`: whose sensors, when config.json has some of its own for it. On the
// grid the file is made at the first slot, with its first record.
end_reason record_once(const line_connection& line, int unit_id, const recording_plan& plan, publishing& run) {
  pacer pace{plan.poll_period, plan.fixed_rate};
  wait_for_first_start(pace, print_line);
  csv_file file = create_results_file(read_config(), plan.settings_unit);
  const recording_begin begin = begin_of(file);
  std::vector<output> outputs = standard_outputs(std::move(file), {}, true, unit_id, &run);
  return record(plan, source_of(line, unit_id), outputs, begin, std::nullopt, &pace);
}

// The dialogue after the link is open; the link is closed by the caller on every way out.
void configure_and_record(const line_connection& line, int unit_id, int poll_period, const nlohmann::json& config,
                          publishing& run) {
  print_line("Желаете обновить значения Holding-регистров прибора?");
  if (read_integer("0 - не обновлять, 1 - обновить: ") == 1)
    print_line(update_holding_registers(line, unit_id, config));

  print_line("Программа готова начать запись данных в файл. Требуется подтверждение.");
  if (read_integer("0 - завершить программу, 1 - начать запись: ") != 1) {
    print_line("Благодарим за использование приложения!");
    return;
  }
  record_once(line, unit_id,
              {poll_period, false, std::nullopt, [] { wait_for_enter("Для продолжения нажмите Enter..."); }}, run);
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
    const publishing_ptr run = start_publishing({unit_id}, false, print_line);
    const modbus_link link = connect_module(chosen, config, false);
    if (link) configure_and_record(borrowed_connection(link.get()), unit_id, poll_period, config, *run);
    return 0;
  });
}

// A recording from options of one module that keeps going through outages, with the logger's outputs.
int keep_recording_from(const run_options& options, publishing& run) {
  unattended_plan plan;
  plan.unit_id = options.unit_ids.front();
  plan.poll_period = options.poll_period;
  plan.fixed_rate = options.fixed_rate;
  plan.update_holding = options.update_holding;
  plan.connected_banner = connected_banner(*options.chosen);
  plan.say = print_line;
  plan.connect = [&](const nlohmann::json& config) { return open_line(config, *options.chosen); };
  plan.outputs = [&, stop_hint_said = false](csv_file file, std::string above_table) mutable {
    return standard_outputs(std::move(file), std::move(above_table), !std::exchange(stop_hint_said, true),
                            plan.unit_id, &run);
  };
  keep_recording(plan);
  return status_failed;  // it returns only when a results file failed
}

// A recording from options of one module: the dialogue's steps with the answers given.
int record_one_module(const run_options& options, publishing& run) {
  if (options.keep_recording) return keep_recording_from(options, run);
  const int unit_id = options.unit_ids.front();
  const nlohmann::json config = read_config();
  const modbus_link link = connect_module(*options.chosen, config, true);
  if (!link) return status_failed;
  const line_connection line = borrowed_connection(link.get());
  if (options.update_holding) print_line(update_holding_registers(line, unit_id, config, unit_id));
  record_once(line, unit_id, {options.poll_period, options.fixed_rate, unit_id, {}}, run);
  return status_failed;  // the recording returns only when it failed
}

// A recording from options of several modules on one line, each into its own file.
int record_several_modules(const run_options& options, publishing& run) {
  line_plan plan;
  plan.units = options.unit_ids;
  plan.poll_period = options.poll_period;
  plan.fixed_rate = options.fixed_rate;
  plan.update_holding = options.update_holding;
  plan.keep_recording = options.keep_recording;
  plan.connected_banner = connected_banner(*options.chosen);
  plan.say = print_line;
  plan.connect = [&](const nlohmann::json& config) { return open_line(config, *options.chosen); };
  plan.outputs = [&, stop_hint_said = false](csv_file file, int unit) mutable {
    return marked_outputs(std::move(file), unit, !std::exchange(stop_hint_said, true), &run);
  };
  record_line(plan);
  return status_failed;  // it returns only when it failed
}

// Recording from the command line: no Enter to wait for. Its status says how it ended:
// status_stopped only for Ctrl+C or SIGTERM.
int run_unattended(const run_options& options) {
  return run_until_stopped([&] {
    // A recording that keeps going waits for mqtt_settings to be mended too; else it is read once.
    const publishing_ptr run = start_publishing(options.unit_ids, options.keep_recording, print_line);
    return options.unit_ids.size() == 1 ? record_one_module(options, *run) : record_several_modules(options, *run);
  });
}

}  // namespace

int main(int argc, char** argv) {
  use_utf8_console();
  int status = 0;
  try {
    const run_options options = parse_options(utf8_arguments(argc, argv));
    if (options.help) {
      fmt::print("{}", options_help());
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
