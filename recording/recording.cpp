#include "recording/recording.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "measure/measure.h"
#include "platform/platform.h"
#include "recording/live_table.h"
#include "text/text.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// A module of the bus and its recording, while it has one.
struct module_slot {
  module unit;
  std::vector<output> outputs{};  // empty while the module records nothing
  std::size_t records = 0;        // in its results file so far
  bool asked_before = false;      // asked since the bus opened: later asked with the short patience
  steady_clock::time_point next_attempt{};
  recording_story story{};
  bool shortage_said = false;  // its results file could not be made for want of file handles
};

// What became of one module's turn in a cycle.
enum class turn { done, failed, file_failed, bus_lost };

struct run_state {
  const recording_plan& plan;
  const recording_world& world;
  std::vector<module_slot> slots{};
  std::optional<bus_connection> bus{};
  bool opened_before = false;
  pacer pace{};
  say_function say{};
  std::string lost_because{};  // why the bus was lost in this cycle
  std::optional<configuration> last_settings{};  // config.json as last read whole
  bool settings_shortage_said = false;  // config.json could not be opened for want of file handles
};

std::string now_text() {
  return format_time_stamp(current_local_time());
}

// What stood in the way of an attempt: the bus (a serial port, a gateway) or the module on it.
constexpr std::string_view bus_unreachable = "связь не открывается";
constexpr std::string_view module_unreachable = "модуль недоступен";

// The line for an attempt that failed with `failure`: config.json's own problem as it is,
// anything else after what was out of reach (`unreachable`).
std::string retry_line(const std::exception& failure, std::string_view unreachable, int retry_seconds) {
  const bool settings = dynamic_cast<const settings_error*>(&failure) != nullptr;
  return fmt::format("{}: {}{}; следующая попытка через {} с.", now_text(),
                     settings ? std::string() : std::string(unreachable) + ": ", describe(failure), retry_seconds);
}

// The line that ends a recording that failed with `failure`.
std::string failure_line(const std::exception& failure) {
  return "Ошибка при чтении регистров: " + describe(failure);
}

void end_recording(module_slot& slot, const recording_end& end) {
  if (slot.outputs.empty()) return;
  for (output& each : slot.outputs) each.end(end);
  slot.outputs.clear();
  slot.story.broke_off = std::time(nullptr);
}

void end_every_recording(run_state& run, const recording_end& end) {
  for (module_slot& slot : run.slots) end_recording(slot, end);
}

bool any_recording(const run_state& run) {
  return std::any_of(run.slots.begin(), run.slots.end(), [](const module_slot& slot) { return !slot.outputs.empty(); });
}

bool several(const run_state& run) {
  return run.slots.size() > 1;
}

std::vector<module> modules_of(const run_state& run) {
  std::vector<module> units;
  for (const module_slot& slot : run.slots) units.push_back(slot.unit);
  return units;
}

// The sensors of `unit` in this cycle's reading of config.json, or why there are none.
setting<sensors> sensors_of(const setting<configuration>& settings, const module& unit) {
  if (!settings.value) return {std::nullopt, settings.problem};
  return settings_of(*settings.value, unit).sensor_section;
}

// Says `failure`, a file that could not be opened for want of file handles, unless `said` says it
// was said already and has not passed.
void say_shortage(run_state& run, const std::exception& failure, bool& said, std::string_view mark = {}) {
  if (std::exchange(said, true)) return;
  run.say(fmt::format("{}{}: {}; запись продолжается, попытки повторяются.", mark, now_text(), describe(failure)));
}

// config.json read for a cycle: its configuration, or why it could not be read. While the system is
// short of file handles, the configuration last read serves.
setting<configuration> read_cycle_settings(run_state& run) {
  try {
    run.last_settings = run.world.read_settings();
    run.settings_shortage_said = false;
    return {run.last_settings, {}};
  } catch (const settings_unavailable& e) {
    say_shortage(run, e, run.settings_shortage_said);
    if (run.last_settings) return {run.last_settings, {}};
    return {std::nullopt, e.what()};
  } catch (const settings_error& e) {
    return {std::nullopt, e.what()};
  }
}

// config.json as a cycle reads it: once, when a turn first needs it, which is after the first
// module's registers were read, so that the reads keep to the clock's grid while the links of a
// plant wake together.
struct cycle_settings {
  run_state& run;
  std::optional<setting<configuration>> read{};
  const setting<configuration>& operator()() {
    if (!read) read = read_cycle_settings(run);
    return *read;
  }
};

// The measuring ranges of `sensors`, when they can be read.
measuring_ranges ranges_of(const setting<sensors>& sensors) {
  if (!sensors.value || !sensors.value->ranges.value) return std::nullopt;
  std::array<std::array<double, 2>, 3> ranges{};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    const sensor_range& range = (*sensors.value->ranges.value)[channel];
    ranges[channel] = {range.min_value, range.max_value};
  }
  return ranges;
}

// Opens the bus: config.json read and every module's settings checked first, then the link, and
// the first time the world told and each module's holding registers written when asked. Throws
// what stands in the way.
void open_the_bus(run_state& run) {
  const configuration config = run.world.read_settings();
  // Several modules are checked whole before anything is opened. One module meets its settings
  // where it uses them, as in the dialogue: the titles when its file is made, the ranges in every
  // cycle (a scaling that fails records an empty cycle), the holding values in the update.
  const bool first_time = !run.opened_before;
  if (several(run)) check_module_settings(config, modules_of(run), run.plan.update_holding && first_time);
  run.bus = run.world.open(config);
  throw_if_interrupted();
  run.opened_before = true;
  if (!first_time) return;
  if (run.world.opened) run.world.opened();
  if (!run.plan.update_holding) return;
  for (const module_slot& slot : run.slots) {
    run.say(mark_of(slot.unit) + update_holding_registers(*run.bus, slot.unit, settings_of(config, slot.unit).holding));
  }
}

// Tries to open the bus; false after saying why not. Without keep_recording only a bus that does
// not open is said here (and config.json's problems are thrown); with it everything a person can
// mend is one line, to be tried again.
bool try_to_open_bus(run_state& run) {
  try {
    open_the_bus(run);
    return true;
  } catch (const settings_error& e) {
    throw_if_interrupted();
    if (!run.plan.keep_recording) throw;
    run.say(retry_line(e, bus_unreachable, run.plan.retry_seconds));
  } catch (const std::exception& e) {
    throw_if_interrupted();
    if (run.plan.keep_recording) {
      run.say(retry_line(e, bus_unreachable, run.plan.retry_seconds));
    } else {
      run.say(cannot_connect_message);
      run.say("Причина: " + describe(e));
    }
  }
  run.bus.reset();
  return false;
}

// Begins the recording of `slot`: its results file made with the titles of `settings`, its
// outputs begun. Throws settings_error when the titles cannot be read, results_file_error when the
// file cannot be made.
void begin_recording(run_state& run, module_slot& slot, const setting<configuration>& settings) {
  const column_titles titles = titles_of(use(use(sensors_of(settings, slot.unit)).names));
  csv_file file = create_csv_file(titles, results_file_stem(current_local_time(), slot.unit));
  recording_begin begin = begin_of(file);
  begin.ranges = ranges_of(sensors_of(settings, slot.unit));
  slot.outputs = run.world.outputs(std::move(file), slot.unit, slot.story);
  slot.records = 0;
  for (output& each : slot.outputs) each.begin(begin);
  ++slot.story.files;
}

// The reading of `unit`'s registers over the bus, waiting as long as the client does.
std::function<input_registers()> reader_of(const run_state& run, const module& unit) {
  return [read = run.bus->read, id = unit.id] { return read(id, std::nullopt); };
}

// One module's turn in a cycle: a recording's cycle, or, with keep_recording, an attempt to reach
// a module set aside once it is due (its first registers read, then its results file made, so
// that no file is made without a record). What a failure means is decided here.
turn take_turn(run_state& run, module_slot& slot, cycle_settings& settings, bool bus_silent) {
  const bool recording = !slot.outputs.empty();
  if (!recording && run.world.clock->steady() < slot.next_attempt) return turn::done;
  try {
    if (recording) {
      run_cycle(reader_of(run, slot.unit), slot.outputs, ++slot.records,
                [&] { return sensors_of(settings(), slot.unit); });
      return turn::done;
    }
    const bool probe = std::exchange(slot.asked_before, true);
    const input_registers first =
        run.bus->read(slot.unit.id, probe ? std::optional(run.plan.probe_patience) : std::nullopt);
    throw_if_interrupted();
    if (slot.story.files > 0) {
      const std::string back = slot.unit.one_of_several
                                   ? fmt::format("модуль {} снова отвечает, начинается новая запись.", slot.unit.id)
                                   : "модуль снова отвечает, начинается новая запись.";
      run.say(fmt::format("{}{}: {}", mark_of(slot.unit), now_text(), back));
    }
    begin_recording(run, slot, settings());
    slot.shortage_said = false;
    run_cycle({}, slot.outputs, ++slot.records, [&] { return sensors_of(settings(), slot.unit); }, first);
    return turn::done;
  } catch (const link_error& e) {
    throw_if_interrupted();
    end_recording(slot, {end_reason::cycle_failed, failure_line(e)});
    run.lost_because = describe(e);
    return run.plan.keep_recording ? turn::bus_lost : turn::failed;
  } catch (const results_file_error& e) {
    throw_if_interrupted();
    // A file that could not be made at all is the run's end; one that cannot be written ends its
    // recording with the failure on the console.
    if (slot.outputs.empty()) throw;
    end_recording(slot, {end_reason::file_failed, failure_line(e)});
    return turn::file_failed;
  } catch (const results_file_unavailable& e) {
    throw_if_interrupted();
    // The system is short of file handles: a recording that keeps going makes the file once it can.
    if (!run.plan.keep_recording) throw;
    say_shortage(run, e, slot.shortage_said, mark_of(slot.unit));
    slot.next_attempt = run.world.clock->steady() + seconds(run.plan.retry_seconds);
    return turn::done;
  } catch (const std::exception& e) {
    throw_if_interrupted();
    end_recording(slot, {end_reason::cycle_failed, failure_line(e)});
    if (!run.plan.keep_recording) return turn::failed;
    slot.next_attempt = run.world.clock->steady() + seconds(run.plan.retry_seconds);
    if (recording) {
      if (slot.unit.one_of_several) {
        run.say(fmt::format("{}{}: модуль {} отставлен, его файл закрыт; спрашиваю его каждые {} с.",
                            mark_of(slot.unit), now_text(), slot.unit.id, run.plan.retry_seconds));
      }
    } else if (bus_silent || dynamic_cast<const settings_error*>(&e)) {
      run.say(mark_of(slot.unit) + retry_line(e, module_unreachable, run.plan.retry_seconds));
    }
    return turn::done;
  }
}

// Without keep_recording every module's file is made at the start, before its first read, as the
// dialogue shows it (then the operator's Enter).
void begin_every_recording(run_state& run) {
  const setting<configuration> settings{run.world.read_settings(), {}};
  for (module_slot& slot : run.slots) begin_recording(run, slot, settings);
  if (run.world.before_first_cycle) run.world.before_first_cycle();
}

// Closes the bus after a cycle in which it was lost or no module kept recording, saying when it
// will be opened again, and waits for that.
void close_the_bus(run_state& run, bool lost, bool was_recording) {
  run.bus.reset();
  const int retry = run.plan.retry_seconds;
  if (lost && several(run)) {
    end_every_recording(run, {end_reason::cycle_failed, "Ошибка при чтении регистров: связь с модулями потеряна"});
    run.say(fmt::format("{}: связь с модулями потеряна ({}); все модули отставлены, повторное подключение через {} с.",
                        now_text(), run.lost_because, retry));
  } else if (was_recording) {
    run.say(fmt::format("{} каждые {} с, первая попытка в {}.",
                        several(run) ? "Повторное подключение к модулям" : "Повторное подключение к модулю", retry,
                        format_time_stamp(to_local_time(std::time(nullptr) + retry))));
  }
  run.world.clock->wait(seconds(retry));
}

// Waits for the next cycle's start; a wait that cannot be made (a negative period) is the
// cycle's failure, said by every recording. Whether the recording goes on.
bool wait_for_next_cycle(run_state& run, const slowest_module& slowest) {
  try {
    wait_for_next_start(run.pace, run.say, slowest);
    return true;
  } catch (const std::exception& e) {
    throw_if_interrupted();
    end_every_recording(run, {end_reason::cycle_failed, failure_line(e)});
    return false;
  }
}

// The loop itself; the caller ends every recording when it throws.
end_reason record_cycles(run_state& run) {
  while (true) {
    if (!run.bus) {
      if (!try_to_open_bus(run)) {
        if (!run.plan.keep_recording) return end_reason::cycle_failed;
        run.world.clock->wait(seconds(run.plan.retry_seconds));
        continue;
      }
      for (module_slot& slot : run.slots) slot.asked_before = false, slot.next_attempt = {};
      run.pace = pacer{run.plan.poll_period, run.plan.fixed_rate, run.world.clock};
      wait_for_first_start(run.pace, run.say);
      if (!run.plan.keep_recording) begin_every_recording(run);
    }
    cycle_settings settings{run};
    const bool was_recording = any_recording(run);
    slowest_module slowest;
    bool lost = false;
    for (module_slot& slot : run.slots) {
      const auto began = steady_clock::now();
      const turn result = take_turn(run, slot, settings, !was_recording);
      if (result == turn::failed || result == turn::file_failed) {
        end_every_recording(run, {});
        return result == turn::failed ? end_reason::cycle_failed : end_reason::file_failed;
      }
      if (result == turn::bus_lost) {
        lost = true;
        break;
      }
      const auto took = steady_clock::now() - began;
      if (several(run) && took > slowest.took) slowest = {slot.unit.id, took};
    }
    if (lost || !any_recording(run)) {
      close_the_bus(run, lost, was_recording);
      continue;
    }
    if (!wait_for_next_cycle(run, slowest)) return end_reason::cycle_failed;
  }
}

}  // namespace

recording_begin begin_of(const csv_file& file) {
  return {file.titles, file.name, file.name == file.preferred_name ? std::string() : file.preferred_name, std::nullopt};
}

std::string mark_of(const module& unit) {
  const std::string name = module_name(unit);
  return name.empty() ? name : name + ": ";
}

bus_connection connection_over(modbus_link link) {
  const std::shared_ptr<modbus_t> shared(std::move(link));
  return {[shared](int unit, std::optional<std::chrono::milliseconds> patience) {
            return read_input_registers(shared.get(), unit, patience);
          },
          [shared](int unit, int address, std::uint16_t value) {
            write_holding_register(shared.get(), unit, address, value);
          }};
}

bus_connection open_bus(const configuration& config, protocol chosen) {
  modbus_link link = create_link(config, chosen);
  try {
    open_link(link.get());
  } catch (const std::exception&) {
    // An interrupted TCP connect fails with EINTR: that is the operator's Ctrl+C, not a bad setting.
    throw_if_interrupted();
    throw;
  }
  return connection_over(std::move(link));
}

std::string update_holding_registers(const bus_connection& bus, const module& unit,
                                     const setting<holding_values>& holding) {
  try {
    const holding_values& values = use(holding);
    for (std::size_t address = 0; address < values.size(); ++address) {
      bus.write_holding(unit.id, static_cast<int>(address), use(values[address]));
      throw_if_interrupted();
    }
    // Registers 0..5 reached the unit, so its id is one byte (0..255) and fits the register.
    bus.write_holding(unit.id, unit_id_register, static_cast<std::uint16_t>(unit.id));
    throw_if_interrupted();
    return "Значения Holding-регистров успешно обновлены!";
  } catch (const std::exception& e) {
    throw_if_interrupted();
    return "Ошибка при записи регистров: " + describe(e);
  }
}

std::string outage_line(const recording_story& story, std::time_t resumed) {
  return fmt::format("Файлов результатов за этот запуск: {}. Последний перерыв в записи: с {} по {} ({}).\n",
                     story.files + 1, format_time_stamp(to_local_time(story.broke_off)),
                     format_time_stamp(to_local_time(resumed)), format_duration(resumed - story.broke_off));
}

void remove_recording_leftovers() {
  // What a power cut left of a results file or a statuses file being made: never one of them.
  remove_leftover_temporaries([](const std::string& target) {
    const bool statuses = target.starts_with('.') && target.ends_with(".status");
    return is_results_file_name(statuses ? std::string_view(target).substr(1, target.size() - 8) : target);
  });
}

end_reason run_recording(const recording_plan& plan, const recording_world& world) {
  remove_recording_leftovers();
  return record_modules(plan, world);
}

end_reason record_modules(const recording_plan& plan, const recording_world& world) {
  run_state run{plan, world};
  run.say = world.say;
  for (const module& unit : plan.modules) run.slots.push_back({unit});
  try {
    return record_cycles(run);
  } catch (...) {
    end_every_recording(run, {});
    throw;
  }
}

void run_cycle(const std::function<input_registers()>& read, std::vector<output>& outputs, std::size_t number,
               const std::function<setting<sensors>()>& sensor_section,
               const std::optional<input_registers>& read_already) {
  const auto began = std::chrono::steady_clock::now();
  const input_registers registers = read_already ? *read_already : read();
  throw_if_interrupted();
  cycle reading;
  reading.measured = decode_currents(registers);
  reading.status = statuses_of(reading.measured);
  for (const std::optional<double>& current : reading.measured) {
    if (!current) note_all(outputs, invalid_pair_message);
  }
  note_all(outputs, format_currents_line(reading.measured));
  const scaled_values scaled = get_sensor_values(reading.measured, sensor_section());
  if (!scaled.note.empty()) note_all(outputs, scaled.note);
  reading.values = scaled.values;
  reading.time = current_local_time();
  reading.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const cycle_record record = make_cycle_record(reading, number);
  for (output& each : outputs) each.add_cycle(record);
}

void note_all(std::vector<output>& outputs, std::string_view text) {
  for (output& each : outputs) each.note(text);
}
