// The publishing of a run: a publisher per module, started from mqtt_settings (again and again
// until it can be, with --keep-recording), and the lines of them all said once.
#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <utility>

#include "mqtt/publisher.h"
#include "mqtt/queue.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "text/text.h"

// The recordings of several links use it from threads of their own: all but the modules, the say
// and the patience, which never change after the start, is the mutex's.
struct publishing {
  std::vector<module> units;
  say_function say;
  publishing_patience patience;
  guarded_mutex mutex;
  std::map<std::string, publisher_ptr> publishers GUARDED_BY(mutex);  // by module name
  bool settled GUARDED_BY(mutex) = false;  // started, or nothing to publish: config.json is not read again
  std::chrono::steady_clock::time_point next_reading GUARDED_BY(mutex);
  std::string last_problem GUARDED_BY(mutex);
  // The lines said lately, with when: the same line from another module's publisher is not said again.
  std::map<std::string, std::chrono::steady_clock::time_point> said GUARDED_BY(mutex);
};

namespace {

// Where the records go, for the start's line.
std::string destination_words(const mqtt_settings& settings) {
  if (settings.payload == mqtt_settings::payload_kind::sparkplug_b) {
    return fmt::format("по Sparkplug B: узел {}, группа {}, устройства module<модуль>{}", printable(settings.edge_node_id),
                       printable(settings.group_id),
                       settings.primary_host_id
                           ? fmt::format("; записи передаются, пока основной узел {} на связи",
                                         printable(*settings.primary_host_id))
                           : std::string());
  }
  return fmt::format("темы {}/<модуль>/record, …/latest и …/status", printable(settings.topic));
}

// Starts every module's publisher to the broker of `settings`; throws when one cannot be set up.
void start_every_publisher(publishing& run, const mqtt_settings& settings) REQUIRES(run.mutex) {
  // A plant's run publishes too what the one link of connection_settings left waiting, under its names.
  const bool plant = std::any_of(run.units.begin(), run.units.end(), [](const module& unit) { return !unit.link.empty(); });
  const std::vector<module_left_waiting> left = plant ? modules_left_by_one_link(settings) : std::vector<module_left_waiting>{};
  std::vector<module> units = run.units;
  for (const module_left_waiting& each : left) units.push_back(each.unit);
  std::vector<publisher_ptr> started = start_publishers(settings, units, run.patience);
  for (std::size_t i = 0; i < started.size(); ++i) run.publishers[module_name(units[i])] = std::move(started[i]);
  run.settled = true;
  run.say(fmt::format("MQTT: записи публикуются на брокер {}, {}.", broker_text(settings), destination_words(settings)));
  for (const module_left_waiting& each : left) {
    publish_history(*run.publishers[module_name(each.unit)], each.first_file);
    run.say(fmt::format("MQTT: модуль {} записи одной связи (--protocol, --unit) оставил записей: {}; они передаются "
                        "под его прежними темами.",
                        each.unit.id, each.waiting));
  }
}

// Reads config.json and starts every module's publisher when it has mqtt_settings; throws what
// stands in the way.
void start_configured_publishers(publishing& run) REQUIRES(run.mutex) {
  const configuration config = read_configuration();
  const std::optional<mqtt_settings>& settings = use(config.mqtt);
  if (settings) return start_every_publisher(run, *settings);
  run.settled = true;
}

publishing_ptr new_publishing(const std::vector<module>& units, say_function say) {
  publishing_ptr run(new publishing);
  run->units = units;
  run->say = std::move(say);
  return run;
}

// Tries to start publishing when it is due, saying a problem once until it changes.
void try_to_start(publishing& run) REQUIRES(run.mutex) {
  const auto now = std::chrono::steady_clock::now();
  if (run.settled || now < run.next_reading) return;
  run.next_reading = now + run.patience.retry;
  try {
    start_configured_publishers(run);
  } catch (const std::exception& e) {
    if (interrupt_requested()) throw operator_interrupt{};
    const std::string problem = describe(e);
    if (problem == std::exchange(run.last_problem, problem)) return;
    run.say(fmt::format("MQTT: публикация не начата: {}; запись идёт, config.json будет прочитан снова через {} с.",
                        problem, run.patience.retry.count()));
  }
}

// Says what the publishers have to say: a line that another module's publisher said less than a
// minute ago (the same broker going away) is not said again.
void say_lines(publishing& run) REQUIRES(run.mutex) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(run.said, [&](const auto& entry) { return now - entry.second >= line_interval; });
  for (const auto& [unit, publisher] : run.publishers) {
    for (const std::string& line : take_publisher_lines(*publisher)) {
      if (run.said.emplace(line, now).second) run.say(line);
    }
  }
}

}  // namespace

publishing_ptr start_publishing(const std::vector<module>& units, bool keep_trying, say_function say,
                                const publishing_patience& patience) {
  publishing_ptr run = new_publishing(units, std::move(say));
  run->patience = patience;
  const mutex_lock lock(run->mutex);
  if (keep_trying) {
    try_to_start(*run);
  } else {
    start_configured_publishers(*run);
  }
  return run;
}

publishing_ptr start_publishing(const mqtt_settings& settings, const std::vector<module>& units, say_function say,
                                const publishing_patience& patience) {
  publishing_ptr run = new_publishing(units, std::move(say));
  run->patience = patience;
  const mutex_lock lock(run->mutex);
  start_every_publisher(*run, settings);
  return run;
}

bool publishes(publishing& run) {
  const mutex_lock lock(run.mutex);
  return !run.settled || !run.publishers.empty();
}

mqtt_publisher* publisher_of(publishing& run, const module& unit) {
  const mutex_lock lock(run.mutex);
  const auto found = run.publishers.find(module_name(unit));
  return found == run.publishers.end() ? nullptr : found->second.get();
}

void tend_publishing(publishing& run) {
  const mutex_lock lock(run.mutex);
  try_to_start(run);
  say_lines(run);
}

void publishing_closer::operator()(publishing* run) const {
  std::vector<publisher_ptr> publishers;
  {
    const mutex_lock lock(run->mutex);
    // What the publishers had to say before they stop (a file that could not be read), then what waits.
    say_lines(*run);
    for (auto& [unit, publisher] : run->publishers) publishers.push_back(std::move(publisher));
    run->publishers.clear();
  }
  const publishers_stopped stopped = stop_publishers(publishers, closing_patience);
  for (const std::string& line : stopped.lines) run->say(line);
  if (stopped.waiting > 0) {
    run->say(
        fmt::format("MQTT: брокер ещё не принял записей: {}; они ждут в файлах результатов и будут отправлены "
                    "при следующем запуске.",
                    stopped.waiting));
  }
  delete run;
}
