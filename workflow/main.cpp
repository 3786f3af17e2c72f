// Kalmeno DezovaZeziza: the entry point, and the run driver: the operator's start-up dialogue, or
// a start from options, each turned into one recording plan. The bus is owned by one connection
// that closes it on every way out; Ctrl+C after the three questions ends the run in order. The
// recording itself is the recording room's.
#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "device/device.h"
#include "mqtt/mqtt.h"
#include "platform/platform.h"
#include "recording/links.h"
#include "recording/recording.h"
#include "settings/settings.h"
#include "text/text.h"
#include "web/web.h"
#include "workflow/about_prog.h"
#include "workflow/console.h"
#include "workflow/options.h"

namespace {

constexpr std::string_view interrupt_message =
    "\nОстановка программы пользователем. Спасибо за использование приложения!";

// The statuses of a recording from options, for the services and scripts that start it.
constexpr int status_stopped = 0;  // Ctrl+C or SIGTERM
constexpr int status_failed = 1;   // the link, a cycle or the results file failed

// A line for the person, shown at once also when the output goes to a file, a pipe or a journal.
void print_line(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

std::string connected_banner(protocol chosen) {
  constexpr std::string_view rule = "-------------------------------------------";
  return fmt::format("{}\n{}\n{}", rule,
                     chosen == protocol::tcp ? "Успешное подключение устройства Modbus TCP!"
                                             : "Успешное подключение устройства Modbus RTU!",
                     rule);
}

// The console of a run: the board of several modules on a terminal, or none (one module keeps a
// table of its own, and a log, into a file, a pipe or the journal, has no screen to draw on).
struct run_console {
  std::shared_ptr<plant_board> board;
  say_function say = print_line;  // the run's lines: under the board, or on standard output
};

run_console console_of(const std::vector<module>& units) {
  if (units.empty() || !units.front().one_of_several || !is_terminal(stdout)) return {};
  run_console console{make_plant_board(stdout, units)};
  console.say = say_on_board(console.board);
  return console;
}

// Says each line of `text` (a banner of several lines).
void say_lines(const say_function& say, std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    say(text.substr(start, end - start));
    start = end + 1;
  }
}

// The world of a recording from this program: config.json in the working folder, the outputs on
// the console, in the results file, at the broker of `run` and on the page of `window` (when
// there is one), the lines on the console.
// A module's console: one module's table (on a terminal with the run's files and last break above
// it once it recorded before), its row of the run's board, or one of several marked in the log
// form; how to stop said once; what was said of its channels kept across its recordings.
// Several links' worlds share `stop_hint_said`, each from its own thread.
recording_world world_of(publishing& run, web_window* window, const run_console& console = {},
                         std::shared_ptr<std::atomic<bool>> stop_hint_said = std::make_shared<std::atomic<bool>>(false)) {
  recording_world world;
  world.read_settings = read_configuration;
  world.say = console.say;
  world.outputs = [&run, window, stop_hint_said, board = console.board,
                   voices = std::make_shared<std::map<int, std::shared_ptr<channel_voice>>>()](
                      csv_file file, const module& unit, const recording_story& story) {
    console_form form;
    form.board = board;
    std::shared_ptr<channel_voice>& voice = (*voices)[unit.id];
    if (!voice) voice = std::make_shared<channel_voice>();
    form.voice = voice;
    form.rows_limit = table_rows_limit();
    form.mark = mark_of(unit);
    form.on_terminal = !unit.one_of_several && is_terminal(stdout);
    if (form.on_terminal && story.files > 0) form.above_table = outage_line(story, std::time(nullptr));
    form.stop_hint = !stop_hint_said->exchange(true);
    return make_outputs(std::move(file), unit, form, &run, window);
  };
  return world;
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

// The dialogue after the three questions: config.json read, the bus opened, the holding update
// when asked, the start confirmed, and the recording until a cycle fails. Every orderly end is
// status 0.
int configure_and_record(protocol chosen, const module& unit, int poll_period) {
  const configuration config = read_configuration();
  const publishing_ptr run = start_publishing({unit}, false, print_line);
  const web_window_ptr window = open_web_window({unit}, false, print_line);
  std::optional<bus_connection> bus;
  try {
    bus = open_bus(config, chosen);
  } catch (const settings_error&) {
    throw;
  } catch (const std::exception&) {
    print_line(cannot_connect_message);
    return 0;
  }
  print_line(connected_banner(chosen));

  print_line("Желаете обновить значения Holding-регистров прибора?");
  if (read_integer("0 - не обновлять, 1 - обновить: ") == 1) {
    print_line(update_holding_registers(*bus, unit, config.top_holding));
  }
  print_line("Программа готова начать запись данных в файл. Требуется подтверждение.");
  if (read_integer("0 - завершить программу, 1 - начать запись: ") != 1) {
    print_line("Благодарим за использование приложения!");
    return 0;
  }
  recording_plan plan;
  plan.modules = {unit};
  plan.poll_period = poll_period;
  recording_world world = world_of(*run, window.get());
  world.open = [opened = std::move(*bus)](const configuration&) { return opened; };
  world.before_first_cycle = [] { wait_for_enter("Для продолжения нажмите Enter..."); };
  run_recording(plan, world);
  return 0;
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

  // The dialogue reads the top-level sections of config.json only.
  run_until_stopped([&] { return configure_and_record(chosen, {unit_id, false, false}, poll_period); });
}

// The plan of a recording from options.
// How long the publishing of a recording by `plan` waits, for the broker and between retries.
publishing_patience patience_of(const recording_plan& plan) {
  return {plan.acknowledgement_patience, std::chrono::seconds(plan.retry_seconds)};
}

recording_plan plan_of(const run_options& options) {
  recording_plan plan;
  for (const int id : options.unit_ids) plan.modules.push_back({id, true, options.unit_ids.size() > 1});
  plan.poll_period = options.poll_period;
  plan.fixed_rate = options.fixed_rate;
  plan.update_holding = options.update_holding;
  plan.keep_recording = options.keep_recording;
  return plan;
}

// Recording from the command line: no dialogue, no Enter to wait for. Its status says how it
// ended: status_stopped only for Ctrl+C or SIGTERM.
int run_unattended(const run_options& options) {
  return run_until_stopped([&] {
    const recording_plan plan = plan_of(options);
    // A recording that keeps going waits for mqtt_settings to be mended too; else it is read once.
    const run_console console = console_of(plan.modules);
    const publishing_ptr run = start_publishing(plan.modules, options.keep_recording, console.say, patience_of(plan));
    const web_window_ptr window = open_web_window(plan.modules, options.keep_recording, console.say);
    const protocol chosen = *options.chosen;
    recording_world world = world_of(*run, window.get(), console);
    world.open = [chosen](const configuration& config) { return open_bus(config, chosen); };
    world.opened = [chosen, say = console.say] { say_lines(say, connected_banner(chosen)); };
    run_recording(plan, world);
    return status_failed;  // the recording returns only when it failed
  });
}

// The plan of one link of config.json's `links`: its modules, named by the link; its own period
// when it sets one. Throws settings_error for a period the grid cannot take.
recording_plan plan_of_link(const run_options& options, const std::string& name, const link_settings& link) {
  recording_plan plan = plan_of(options);
  plan.modules.clear();
  for (const auto& [id, sections] : link.modules) plan.modules.push_back({id, true, true, name});
  plan.poll_period = link.period_seconds.value_or(options.poll_period);
  if (plan.fixed_rate && plan.poll_period == 0) {
    throw settings_error(fmt::format("config.json: links/{}/period_seconds: циклам по сетке (--fixed-rate) нужен "
                                     "период от 1 с, указано 0",
                                     name));
  }
  return plan;
}

// Recording the links of config.json (--links), each on a thread of its own. Its status is
// status_failed when any link ended on a failure, else status_stopped.
int run_links_unattended(const run_options& options) {
  install_interrupt_handler();
  try {
    const configuration config = read_configuration();
    std::vector<link_recording> links;
    std::vector<module> every_module;
    for (const auto& [name, link] : chosen_links(config, *options.link_names)) {
      link_recording recording{name, plan_of_link(options, name, link), {}};
      every_module.insert(every_module.end(), recording.plan.modules.begin(), recording.plan.modules.end());
      links.push_back(std::move(recording));
    }
    const run_console console = console_of(every_module);
    const publishing_ptr run =
        start_publishing(every_module, options.keep_recording, console.say, patience_of(plan_of(options)));
    const web_window_ptr window = open_web_window(every_module, options.keep_recording, console.say);
    const auto stop_hint_said = std::make_shared<std::atomic<bool>>(false);
    for (link_recording& link : links) {
      link.world = world_of(*run, window.get(), console, stop_hint_said);
      const std::string name = link.name;
      const say_function say = console.say;
      link.world.say = [say, name](std::string_view text) { say(fmt::format("связь {}: {}", name, text)); };
      link.world.open = [name](const configuration& read) {
        const configuration seen = as_seen_by_link(read, name);
        return open_bus(seen, seen.tcp.value ? protocol::tcp : protocol::rtu);
      };
      link.world.opened = [say, name] { say(fmt::format("связь {}: подключение установлено.", name)); };
    }
    const bool failed = record_links(links, console.say);
    if (interrupt_requested()) print_line(interrupt_message);
    return failed ? status_failed : status_stopped;
  } catch (const std::exception&) {
    if (!interrupt_requested()) throw;
    print_line(interrupt_message);
    return status_stopped;
  }
}

}  // namespace

int main(int argc, char** argv) {
  use_utf8_console();
  return_large_blocks_when_freed();
  // A console or a network peer that went away (a closed pipe, a page's socket) is a failed write,
  // never the end of the recording.
  ignore_broken_pipes();
  int status = 0;
  try {
    const run_options options = parse_options(utf8_arguments(argc, argv));
    if (options.help) {
      fmt::print("{}", options_help());
    } else if (options.version) {
      fmt::print("{}\n", version_text);
    } else if (options.link_names) {
      status = run_links_unattended(options);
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
