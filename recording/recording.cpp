#include "recording/recording.h"

#include <fmt/core.h>

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "measure/measure.h"
#include "platform/platform.h"
#include "recording/live_table.h"
#include "settings/settings.h"
#include "text/text.h"

namespace {

// Holding registers 0..5 in write order; register 6 gets the unit id itself.
constexpr std::array<std::string_view, 6> holding_keys = {
    "holding_configuration/ch1_update_period_ms", "holding_configuration/ch2_update_period_ms",
    "holding_configuration/ch3_update_period_ms", "holding_configuration/ch1_average_range",
    "holding_configuration/ch2_average_range",    "holding_configuration/ch3_average_range",
};
constexpr int unit_id_register = 6;

void end_all(std::vector<output>& outputs, const recording_end& end) {
  for (output& each : outputs) each.end(end);
}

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

// A recording that could start: its connection, its first registers and its results file.
struct started_recording {
  module_connection module;
  input_registers first{};
  csv_file file;
};

// The state of the attempts to start a recording.
struct attempts {
  bool connected_before = false;
  bool holding_due = false;
};

// One attempt to start a recording: config.json read afresh, the link opened (the holding
// registers written the first time it opens, when asked), the first registers read and the
// results file created, so that no file is made without a record and none is promised before it
// exists. nullopt after one line saying why not: anything a person can mend (config.json, the
// module, the line) is tried again. A results file that cannot be created ends the run (thrown).
std::optional<started_recording> try_to_start(const unattended_plan& plan, attempts& tried) {
  try {
    const nlohmann::json config = read_config();
    started_recording started{plan.connect(config), {}, {}};
    if (!std::exchange(tried.connected_before, true) && !plan.connected_banner.empty()) plan.say(plan.connected_banner);
    if (std::exchange(tried.holding_due, false)) plan.say(update_holding_registers(started.module, plan.unit_id, config));
    started.first = started.module.read();
    throw_if_interrupted();
    started.file = create_results_file(config);
    return started;
  } catch (const results_file_error&) {
    throw;
  } catch (const std::exception& e) {
    throw_if_interrupted();
    const std::string when = format_time_stamp(current_local_time());
    const bool settings = dynamic_cast<const settings_error*>(&e) != nullptr;
    plan.say(fmt::format("{}: {}{}{}; следующая попытка через {} с.", when, settings ? "" : "модуль недоступен (",
                         describe(e), settings ? "" : ")", plan.retry_seconds));
    return std::nullopt;
  }
}

}  // namespace

void note_all(std::vector<output>& outputs, std::string_view text) {
  for (output& each : outputs) each.note(text);
}

void run_cycle(const register_source& source, std::vector<output>& outputs,
               const std::optional<input_registers>& read_already) {
  const input_registers registers = read_already ? *read_already : source();
  throw_if_interrupted();
  cycle reading;
  reading.measured = decode_currents(registers);
  for (const std::optional<double>& current : reading.measured) {
    if (!current) note_all(outputs, invalid_pair_message);
  }
  note_all(outputs, format_currents_line(reading.measured));
  const scaled_values scaled = get_sensor_values(reading.measured);
  if (!scaled.note.empty()) note_all(outputs, scaled.note);
  reading.values = scaled.values;
  reading.time = current_local_time();
  for (output& each : outputs) each.add_cycle(reading);
}

module_connection connection_over(std::shared_ptr<modbus_t> link, int unit_id) {
  return {[link, unit_id] { return read_input_registers(link.get(), unit_id); },
          [link, unit_id](int address, std::uint16_t value) {
            write_holding_register(link.get(), unit_id, address, value);
          }};
}

module_connection open_module(const nlohmann::json& config, protocol chosen, int unit_id) {
  std::shared_ptr<modbus_t> link = create_link(config, chosen);
  open_link(link.get());
  throw_if_interrupted();  // an interrupted TCP connect is the operator's Ctrl+C
  return connection_over(std::move(link), unit_id);
}

std::string update_holding_registers(const module_connection& module, int unit_id, const nlohmann::json& config) {
  try {
    for (std::size_t address = 0; address < holding_keys.size(); ++address) {
      module.write_holding(static_cast<int>(address), lookup_register_value(config, holding_keys[address]));
      throw_if_interrupted();
    }
    // Registers 0..5 reached the unit, so its id is one byte (0..255) and fits the register.
    module.write_holding(unit_id_register, static_cast<std::uint16_t>(unit_id));
    throw_if_interrupted();
    return "Значения Holding-регистров успешно обновлены!";
  } catch (const std::exception& e) {
    throw_if_interrupted();
    return "Ошибка при записи регистров: " + describe(e);
  }
}

csv_file create_results_file(const nlohmann::json& config) {
  return create_csv_file(read_column_titles(config), results_file_stem(current_local_time()));
}

recording_begin begin_of(const csv_file& file) {
  return {file.titles, file.name, file.name == file.preferred_name ? std::string() : file.preferred_name};
}

std::vector<output> standard_outputs(csv_file file, std::string above_table) {
  std::vector<output> outputs{make_console_output(stdout, is_terminal(stdout), table_rows_limit(), std::move(above_table))};
  outputs.push_back(make_results_file_output(std::move(file), outputs.front().note));
  return outputs;
}

void wait_seconds(int seconds) {
  throw_if_interrupted();
  // What the cycle printed shows during the wait, also when the output goes to a file or a pipe.
  std::fflush(stdout);
  if (seconds < 0) {
    throw std::runtime_error(fmt::format("период опроса {} с меньше нуля, ожидание невозможно", seconds));
  }
  if (const std::error_code failed = wait_or_interrupt(seconds)) {
    throw std::runtime_error("ожидание между циклами не удалось: " + describe(failed));
  }
  throw_if_interrupted();
}

end_reason record(const recording_plan& plan, const register_source& source, std::vector<output>& outputs,
                  const recording_begin& begin, std::optional<input_registers> first) {
  for (output& each : outputs) each.begin(begin);
  try {
    if (plan.before_first_cycle) plan.before_first_cycle();
  } catch (...) {
    end_all(outputs, {});
    throw;
  }
  try {
    while (true) {
      run_cycle(source, outputs, std::exchange(first, std::nullopt));
      wait_seconds(plan.poll_period);
    }
  } catch (const operator_interrupt&) {
    end_all(outputs, {});
    throw;
  } catch (const std::exception& e) {
    // A request cut short by Ctrl+C is the operator's stop, not a failed cycle.
    if (interrupt_requested()) {
      end_all(outputs, {});
      throw operator_interrupt{};
    }
    const end_reason reason =
        dynamic_cast<const results_file_error*>(&e) ? end_reason::file_failed : end_reason::cycle_failed;
    end_all(outputs, {reason, describe(e)});
    return reason;
  }
}

end_reason keep_recording(const unattended_plan& plan) {
  run_history history;
  attempts tried{false, plan.update_holding};
  for (bool first_attempt = true;; first_attempt = false) {
    if (!first_attempt) wait_seconds(plan.retry_seconds);
    std::optional<started_recording> started = try_to_start(plan, tried);
    if (!started) continue;
    const std::time_t resumed = std::time(nullptr);
    if (++history.files > 1) {
      plan.say(fmt::format("{}: модуль снова отвечает, начинается новая запись.",
                           format_time_stamp(to_local_time(resumed))));
    }
    const recording_begin begin = begin_of(started->file);
    std::vector<output> outputs =
        plan.outputs(std::move(started->file), history.files > 1 ? outage_line(history, resumed) : "");
    if (record({plan.poll_period, {}}, started->module.read, outputs, begin, started->first) ==
        end_reason::file_failed) {
      return end_reason::file_failed;
    }
    started.reset();  // the link closes before the wait
    history.broke_off = std::time(nullptr);
    plan.say(fmt::format("Повторное подключение к модулю каждые {} с, первая попытка в {}.", plan.retry_seconds,
                         format_time_stamp(to_local_time(history.broke_off + plan.retry_seconds))));
  }
}
