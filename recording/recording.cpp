#include "recording/recording.h"

#include <fmt/core.h>

#include <algorithm>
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
    "ch1_update_period_ms", "ch2_update_period_ms", "ch3_update_period_ms",
    "ch1_average_range",    "ch2_average_range",    "ch3_average_range",
};
constexpr int unit_id_register = 6;

void end_all(std::vector<output>& outputs, const recording_end& end) {
  for (output& each : outputs) each.end(end);
}

std::string now_text() {
  return format_time_stamp(current_local_time());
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
  line_connection line;
  input_registers first{};
  csv_file file;
  pacer pace;  // on the grid, at the slot of the first registers
};

// The state of the attempts to start a recording.
struct attempts {
  bool connected_before = false;
  bool holding_due = false;
};

// What stood in the way of an attempt: the link (a serial port, a gateway) or the module behind it.
constexpr std::string_view link_unreachable = "связь не открывается";
constexpr std::string_view module_unreachable = "модуль недоступен";

// The line for an attempt that failed with `failure`: config.json's own problem as it is,
// anything else after what was out of reach (`unreachable`).
std::string retry_line(const std::exception& failure, std::string_view unreachable, int retry_seconds) {
  const bool settings = dynamic_cast<const settings_error*>(&failure) != nullptr;
  return fmt::format("{}: {}{}; следующая попытка через {} с.", now_text(),
                     settings ? std::string() : std::string(unreachable) + ": ", describe(failure), retry_seconds);
}

// One attempt to start a recording: config.json read afresh, the link opened (the holding
// registers written the first time it opens, when asked), the first registers read (on the grid,
// at its next slot) and the results file created, so that no file is made without a record and
// none is promised before it exists. nullopt after one line saying why not: anything a person can mend (config.json, the
// module, the line) is tried again. A results file that cannot be created ends the run (thrown).
std::optional<started_recording> try_to_start(const unattended_plan& plan, attempts& tried) {
  bool link_open = false;
  try {
    const nlohmann::json config = read_config();
    started_recording started{plan.connect(config), {}, {}, {plan.poll_period, plan.fixed_rate}};
    link_open = true;
    if (!std::exchange(tried.connected_before, true) && !plan.connected_banner.empty()) plan.say(plan.connected_banner);
    if (std::exchange(tried.holding_due, false)) {
      plan.say(update_holding_registers(started.line, plan.unit_id, config, plan.unit_id));
    }
    wait_for_first_start(started.pace, plan.say);
    started.first = started.line.read(plan.unit_id, std::nullopt);
    throw_if_interrupted();
    started.file = create_results_file(config, plan.unit_id);
    return started;
  } catch (const results_file_error&) {
    throw;
  } catch (const std::exception& e) {
    throw_if_interrupted();
    plan.say(retry_line(e, link_open ? module_unreachable : link_unreachable, plan.retry_seconds));
    return std::nullopt;
  }
}

// The modules of a line, each with its recording while it has one.
struct module_slot {
  int unit = 0;
  std::vector<output> outputs;  // empty while the module has no recording
  bool asked_before = false;    // asked at least once since the link opened: later asked with a short time-out
  std::time_t next_attempt = 0;
  int files = 0;
};

// Ends every module's recording with `end`.
void end_every_recording(std::vector<module_slot>& slots, const recording_end& end) {
  for (module_slot& slot : slots) {
    end_all(slot.outputs, end);
    slot.outputs.clear();
  }
}

// Opens the line for several modules: config.json read and every module's settings checked, the
// link opened, and the first time the banner said and the holding registers written. Throws
// settings_error for config.json's problems, std::runtime_error for a link that does not open.
line_connection open_modules_line(const line_plan& plan, bool first_time) {
  const nlohmann::json config = read_config();
  check_module_settings(config, plan.units, plan.update_holding && first_time);
  line_connection line = plan.connect(config);
  throw_if_interrupted();
  if (!first_time) return line;
  if (!plan.connected_banner.empty()) plan.say(plan.connected_banner);
  if (plan.update_holding) {
    for (const int unit : plan.units) {
      plan.say(fmt::format("id{}: {}", unit, update_holding_registers(line, unit, config, unit)));
    }
  }
  return line;
}

// Starts the recording of `slot`: its results file and outputs begun, its first cycle from
// `first`.
void start_module_recording(const line_plan& plan, module_slot& slot, const input_registers& first) {
  const nlohmann::json config = read_config();
  csv_file file = create_results_file(config, slot.unit, slot.unit);
  const recording_begin begin = begin_of(file);
  slot.outputs = plan.outputs(std::move(file), slot.unit);
  for (output& each : slot.outputs) each.begin(begin);
  ++slot.files;
  run_cycle({}, slot.outputs, first, slot.unit);
}

// Counts the turn of `unit` that began at `began` against the slowest so far.
void time_turn(slowest_module& slowest, int unit, std::chrono::steady_clock::time_point began) {
  const auto took = std::chrono::steady_clock::now() - began;
  if (took > slowest.took) slowest = {unit, took};
}

// What became of one module's turn in a cycle.
enum class turn { done, link_gone };

// One module's turn in a cycle of a line that keeps going: a recording's cycle, or an attempt to
// reach a module set aside. A module that fails is set aside; a results file that cannot be
// written is thrown; a link that is gone is reported to the caller. While `line_silent` (no module
// records) every failed attempt is a line, as for one module.
turn take_turn(const line_plan& plan, const line_connection& line, module_slot& slot, bool line_silent) {
  const bool recording = !slot.outputs.empty();
  if (!recording && std::time(nullptr) < slot.next_attempt) return turn::done;
  // Ends the recording, if one was begun, with `end`.
  const auto end_recording = [&](const recording_end& end) {
    end_all(slot.outputs, end);
    slot.outputs.clear();
  };
  try {
    if (recording) {
      run_cycle(source_of(line, slot.unit), slot.outputs, std::nullopt, slot.unit);
      return turn::done;
    }
    const bool short_wait = std::exchange(slot.asked_before, true);
    const input_registers first = line.read(slot.unit, short_wait ? std::optional(plan.probe_patience) : std::nullopt);
    throw_if_interrupted();
    if (slot.files > 0) {
      plan.say(fmt::format("id{}: {}: модуль {} снова отвечает, начинается новая запись.", slot.unit, now_text(),
                           slot.unit));
    }
    start_module_recording(plan, slot, first);
    return turn::done;
  } catch (const link_error& e) {
    throw_if_interrupted();
    end_recording({end_reason::cycle_failed, describe(e)});
    plan.say(fmt::format("{}: связь с модулями потеряна ({}); все модули отставлены, повторное подключение через {} с.",
                         now_text(), describe(e), plan.retry_seconds));
    return turn::link_gone;
  } catch (const results_file_error& e) {
    throw_if_interrupted();
    // A file that could not be written ends with its failure on the console; one that could not
    // be created has no console yet.
    if (slot.outputs.empty()) plan.say(fmt::format("id{}: {}", slot.unit, describe(e)));
    end_recording({end_reason::file_failed, describe(e)});
    throw;
  } catch (const std::exception& e) {
    throw_if_interrupted();
    slot.next_attempt = std::time(nullptr) + plan.retry_seconds;
    const bool began = !slot.outputs.empty();
    end_recording({end_reason::cycle_failed, describe(e)});
    if (began) {
      plan.say(fmt::format("id{}: {}: модуль {} отставлен, его файл закрыт; спрашиваю его каждые {} с.", slot.unit,
                           now_text(), slot.unit, plan.retry_seconds));
    } else if (line_silent || dynamic_cast<const settings_error*>(&e)) {
      plan.say(fmt::format("id{}: {}", slot.unit, retry_line(e, module_unreachable, plan.retry_seconds)));
    }
    return turn::done;
  }
}

// The line without --keep-recording: every module's file made at once, then cycles until the
// first failure of any module, which ends them all.
end_reason record_line_once(const line_plan& plan) {
  line_connection line;
  try {
    line = open_modules_line(plan, true);
  } catch (const settings_error&) {
    throw;
  } catch (const std::exception& e) {
    throw_if_interrupted();
    plan.say("Не удалось подключиться к устройству. Проверьте настройки.");
    plan.say("Причина: " + describe(e));
    return end_reason::cycle_failed;
  }
  // The files are made at the first slot, with their first records: never a file without one.
  pacer pace{plan.poll_period, plan.fixed_rate};
  wait_for_first_start(pace, plan.say);
  const nlohmann::json config = read_config();
  std::vector<module_slot> slots;
  try {
    for (const int unit : plan.units) {
      module_slot& slot = slots.emplace_back();
      slot.unit = unit;
      csv_file file = create_results_file(config, unit, unit);
      const recording_begin begin = begin_of(file);
      slot.outputs = plan.outputs(std::move(file), unit);
      for (output& each : slot.outputs) each.begin(begin);
    }
    while (true) {
      slowest_module slowest;
      for (module_slot& slot : slots) {
        const auto began = std::chrono::steady_clock::now();
        try {
          run_cycle(source_of(line, slot.unit), slot.outputs, std::nullopt, slot.unit);
        } catch (const operator_interrupt&) {
          throw;
        } catch (const std::exception& e) {
          if (interrupt_requested()) throw operator_interrupt{};
          const end_reason reason =
              dynamic_cast<const results_file_error*>(&e) ? end_reason::file_failed : end_reason::cycle_failed;
          end_all(slot.outputs, {reason, describe(e)});
          slot.outputs.clear();
          end_every_recording(slots, {});
          return reason;
        }
        time_turn(slowest, slot.unit, began);
      }
      wait_for_next_start(pace, plan.say, slots.size() > 1 ? slowest : slowest_module{});
    }
  } catch (...) {
    end_every_recording(slots, {});
    throw;
  }
}

// The line with --keep-recording.
end_reason keep_recording_line(const line_plan& plan) {
  std::vector<module_slot> slots;
  for (const int unit : plan.units) slots.emplace_back().unit = unit;
  try {
    for (bool first_time = true;;) {
      line_connection line;
      try {
        line = open_modules_line(plan, first_time);
        first_time = false;
      } catch (const std::exception& e) {
        throw_if_interrupted();
        plan.say(retry_line(e, link_unreachable, plan.retry_seconds));
        wait_seconds(plan.retry_seconds);
        continue;
      }
      for (module_slot& slot : slots) slot.asked_before = false, slot.next_attempt = 0;
      pacer pace{plan.poll_period, plan.fixed_rate};
      wait_for_first_start(pace, plan.say);
      bool link_gone = false;
      while (!link_gone) {
        const bool line_silent = std::none_of(slots.begin(), slots.end(), [](const module_slot& slot) {
          return !slot.outputs.empty();
        });
        slowest_module slowest;
        for (module_slot& slot : slots) {
          const auto began = std::chrono::steady_clock::now();
          if (take_turn(plan, line, slot, line_silent) == turn::link_gone) {
            link_gone = true;
            break;
          }
          time_turn(slowest, slot.unit, began);
        }
        if (!link_gone) wait_for_next_start(pace, plan.say, slots.size() > 1 ? slowest : slowest_module{});
      }
      end_every_recording(slots, {end_reason::cycle_failed, "связь с модулями потеряна"});
      wait_seconds(plan.retry_seconds);
    }
  } catch (const results_file_error&) {
    end_every_recording(slots, {});
    return end_reason::file_failed;
  } catch (...) {
    end_every_recording(slots, {});
    throw;
  }
}

}  // namespace

void note_all(std::vector<output>& outputs, std::string_view text) {
  for (output& each : outputs) each.note(text);
}

void run_cycle(const register_source& source, std::vector<output>& outputs,
               const std::optional<input_registers>& read_already, std::optional<int> settings_unit) {
  const input_registers registers = read_already ? *read_already : source();
  throw_if_interrupted();
  cycle reading;
  reading.measured = decode_currents(registers);
  for (const std::optional<double>& current : reading.measured) {
    if (!current) note_all(outputs, invalid_pair_message);
  }
  note_all(outputs, format_currents_line(reading.measured));
  const scaled_values scaled = get_sensor_values(reading.measured, settings_unit);
  if (!scaled.note.empty()) note_all(outputs, scaled.note);
  reading.values = scaled.values;
  reading.time = current_local_time();
  for (output& each : outputs) each.add_cycle(reading);
}

line_connection connection_over(std::shared_ptr<modbus_t> link) {
  return {
      [link](int unit, std::optional<std::chrono::milliseconds> patience) {
        return read_input_registers(link.get(), unit, patience);
      },
      [link](int unit, int address, std::uint16_t value) { write_holding_register(link.get(), unit, address, value); }};
}

line_connection open_line(const nlohmann::json& config, protocol chosen) {
  std::shared_ptr<modbus_t> link = create_link(config, chosen);
  open_link(link.get());
  throw_if_interrupted();  // an interrupted TCP connect is the operator's Ctrl+C
  return connection_over(std::move(link));
}

register_source source_of(const line_connection& line, int unit) {
  return [read = line.read, unit] { return read(unit, std::nullopt); };
}

std::string update_holding_registers(const line_connection& line, int unit, const nlohmann::json& config,
                                     std::optional<int> settings_unit) {
  try {
    const std::string holding = section_path(config, settings_unit, "holding_configuration");
    for (std::size_t address = 0; address < holding_keys.size(); ++address) {
      line.write_holding(unit, static_cast<int>(address),
                         lookup_register_value(config, holding + "/" + std::string(holding_keys[address])));
      throw_if_interrupted();
    }
    // Registers 0..5 reached the unit, so its id is one byte (0..255) and fits the register.
    line.write_holding(unit, unit_id_register, static_cast<std::uint16_t>(unit));
    throw_if_interrupted();
    return "Значения Holding-регистров успешно обновлены!";
  } catch (const std::exception& e) {
    throw_if_interrupted();
    return "Ошибка при записи регистров: " + describe(e);
  }
}

void check_module_settings(const nlohmann::json& config, const std::vector<int>& units, bool holding) {
  if (config.is_object() && config.contains("modules")) lookup_object(config, "modules");
  for (const int unit : units) {
    try {
      const std::string sensors = section_path(config, unit, "current_sensors");
      read_column_titles(config, sensors);
      check_sensor_ranges(config, sensors);
      if (!holding) continue;
      const std::string holding_section = section_path(config, unit, "holding_configuration");
      for (const std::string_view key : holding_keys) {
        lookup_register_value(config, holding_section + "/" + std::string(key));
      }
    } catch (const settings_error& e) {
      throw settings_error(fmt::format("модуль {}: {}", unit, e.what()));
    }
  }
}

csv_file create_results_file(const nlohmann::json& config, std::optional<int> settings_unit,
                             std::optional<int> name_unit) {
  const column_titles titles = read_column_titles(config, section_path(config, settings_unit, "current_sensors"));
  return create_csv_file(titles, results_file_stem(current_local_time(), name_unit));
}

recording_begin begin_of(const csv_file& file) {
  return {file.titles, file.name, file.name == file.preferred_name ? std::string() : file.preferred_name};
}

namespace {

// The outputs after the console `console`: the results file, and the broker when there is one.
std::vector<output> outputs_after(output console, csv_file file, int unit, publishing* run) {
  std::vector<output> outputs{std::move(console)};
  outputs.push_back(make_results_file_output(std::move(file), outputs.front().note));
  if (run) outputs.push_back(make_mqtt_output(*run, unit));
  return outputs;
}

}  // namespace

std::vector<output> standard_outputs(csv_file file, std::string above_table, bool stop_hint, int unit,
                                     publishing* run) {
  return outputs_after(
      make_console_output(stdout, is_terminal(stdout), table_rows_limit(), std::move(above_table), {}, stop_hint),
      std::move(file), unit, run);
}

std::vector<output> marked_outputs(csv_file file, int unit, bool stop_hint, publishing* run) {
  return outputs_after(
      make_console_output(stdout, false, table_rows_limit(), {}, fmt::format("id{}: ", unit), stop_hint),
      std::move(file), unit, run);
}

void wait_seconds(int seconds) {
  throw_if_interrupted();
  // What the cycle printed shows during the wait, also when the output goes to a file or a pipe.
  std::fflush(stdout);
  if (seconds < 0) {
    throw std::runtime_error(fmt::format("период опроса {} с меньше нуля, ожидание невозможно", seconds));
  }
  if (const std::error_code failed = wait_or_interrupt(std::chrono::seconds(seconds))) {
    throw std::runtime_error("ожидание между циклами не удалось: " + describe(failed));
  }
  throw_if_interrupted();
}

end_reason record(const recording_plan& plan, const register_source& source, std::vector<output>& outputs,
                  const recording_begin& begin, std::optional<input_registers> first, pacer* given_pace) {
  for (output& each : outputs) each.begin(begin);
  pacer own_pace{plan.poll_period, plan.fixed_rate};
  pacer& pace = given_pace ? *given_pace : own_pace;
  const say_function say = [&](std::string_view line) { note_all(outputs, line); };
  try {
    if (plan.before_first_cycle) plan.before_first_cycle();
    // Registers read already were read at their slot, or off the grid: their cycle is taken at once.
    if (!first && pace.slot == 0) wait_for_first_start(pace, say);
  } catch (...) {
    end_all(outputs, {});
    throw;
  }
  try {
    while (true) {
      run_cycle(source, outputs, std::exchange(first, std::nullopt), plan.settings_unit);
      wait_for_next_start(pace, say);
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
    const recording_plan recording{plan.poll_period, plan.fixed_rate, plan.unit_id, {}};
    if (record(recording, source_of(started->line, plan.unit_id), outputs, begin, started->first, &started->pace) ==
        end_reason::file_failed) {
      return end_reason::file_failed;
    }
    started.reset();  // the link closes before the wait
    history.broke_off = std::time(nullptr);
    plan.say(fmt::format("Повторное подключение к модулю каждые {} с, первая попытка в {}.", plan.retry_seconds,
                         format_time_stamp(to_local_time(history.broke_off + plan.retry_seconds))));
  }
}

end_reason record_line(const line_plan& plan) {
  return plan.keep_recording ? keep_recording_line(plan) : record_line_once(plan);
}
