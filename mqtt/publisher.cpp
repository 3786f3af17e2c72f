// A module's publisher as the recording's thread sees it: its start (the queue opened from the
// mark and the journal), what the recording tells it, and its stop.
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "mqtt/publisher.h"
#include "platform/platform.h"
#include "text/text.h"

namespace {

// The journal's files from the mark's on, and where in the first of them the broker stopped: the
// mark as it was written, or (without a journal) as an earlier version wrote it. A mark or a
// journal that cannot be read is said, set aside, and the queue begins with the oldest file the
// journal names.
void open_queue(mqtt_publisher& publisher) REQUIRES(publisher.mutex) {
  const queue_files& files = publisher.files;
  const std::string who = module_words(publisher.unit);
  mark_reading marked = read_mark(files.mark);
  if (!marked.problem.empty()) {
    publisher.lines.push_back(fmt::format(
        "MQTT: {}файл отметки о переданных записях {} не читается: {}; {}, записи передаются с самого старого "
        "файла журнала.",
        who, printable_file_name(files.mark), marked.problem, set_aside(files.mark)));
  }
  journal_reading journal = read_journal(files.journal);
  if (!journal.problem.empty()) {
    publisher.lines.push_back(fmt::format("MQTT: {}журнал файлов {} не читается: {}; {}.", who,
                                          printable_file_name(files.journal), journal.problem,
                                          set_aside(files.journal)));
    journal = {};
  }
  std::vector<std::string> queued = journal.files;
  bool rewrite = false;
  if (!journal.found && marked.mark) {
    // A mark without a journal, as an earlier version left it: its file and the later ones by name.
    queued = results_files_from(publisher.unit, marked.mark->file);
    rewrite = true;
  }
  read_position from;
  if (marked.mark) {
    const queue_mark& mark = *marked.mark;
    const auto found = std::find(queued.begin(), queued.end(), mark.file);
    if (found == queued.end()) {
      publisher.lines.push_back(
          fmt::format("MQTT: {}отметка {} называет файл {}, которого нет в журнале этого модуля; записи передаются с "
                      "самого старого файла журнала.",
                      who, printable_file_name(files.mark), printable(mark.file)));
    } else {
      rewrite = rewrite || found != queued.begin();
      queued.erase(queued.begin(), found);
      try {
        from = mark.counted_only ? place_of_counted_mark(mark) : mark.at;
      } catch (const std::exception& e) {
        publisher.lines.push_back("MQTT: " + describe(e) + ".");
      }
      publisher.tracker.mark = queue_mark{mark.file, from, false};
    }
  }
  if (rewrite) {
    if (const std::error_code failed = rewrite_journal(files.journal, queued)) {
      say_file_problem(publisher, fmt::format("журнал файлов {} не сохранить: {}", printable_file_name(files.journal),
                                              describe(failed)));
    }
  }
  const waiting_records waiting = count_waiting_records(queued, from);
  publisher.journal = std::move(queued);
  publisher.first_run_file = publisher.journal.size();
  publisher.file_ends = waiting.ends;
  publisher.earlier = waiting.count;
  publisher.cursor = {0, from, std::nullopt};
  for (const other_mark& other : other_marks_of(publisher.unit, files.mark)) {
    publisher.lines.push_back(fmt::format(
        "MQTT: {}брокеру или теме прежних настроек не передано записей: {} (отметка {}: {}); на брокер {} они не "
        "передаются.",
        who, other.waiting, printable_file_name(other.path), printable(other.about), broker_text(publisher.settings)));
  }
}

// Whether everything the recording wrote was taken by the broker.
bool all_taken(const mqtt_publisher& publisher) REQUIRES(publisher.mutex) {
  return publisher.retained.empty() && publisher.retained_in_flight.empty() && unsent(publisher) == 0;
}

// Tells the sender to stop and waits for it until `deadline`. A sender still busy then (a name
// lookup that hangs) is left to the end of the process, with its publisher: it never holds up
// the stop. A publisher whose connection was never made (its first client could not be) has none.
bool finish_sender(mqtt_publisher* publisher, std::chrono::steady_clock::time_point deadline) {
  if (!publisher->connection_to_broker) return true;
  {
    mutex_lock lock(publisher->mutex);
    publisher->stopping = true;
    publisher->wake.notify_all();
    while (!publisher->finished && std::chrono::steady_clock::now() < deadline) {
      wait_until(publisher->wake, publisher->mutex, deadline);
    }
    if (!publisher->finished) {
      if (publisher->connection_to_broker->sender.joinable()) publisher->connection_to_broker->sender.detach();
      return false;
    }
  }
  if (publisher->connection_to_broker->sender.joinable()) publisher->connection_to_broker->sender.join();
  return true;
}

}  // namespace

std::string module_words(const module& unit) {
  return unit.one_of_several ? fmt::format("модуль {}: ", unit.id) : std::string();
}

std::string broker_text(const mqtt_settings& settings) {
  return printable(fmt::format("{}://{}:{}", settings.tls ? "mqtts" : "mqtt", settings.host, settings.port));
}

namespace {

publisher_ptr new_publisher(const mqtt_settings& settings, const module& unit) {
  publisher_ptr publisher(new mqtt_publisher);
  publisher->settings = settings;
  publisher->unit = unit;
  format_of(settings).name_topics(*publisher);
  publisher->files = queue_files_of(settings, unit);
  publisher->started = std::chrono::steady_clock::now();
  const mutex_lock lock(publisher->mutex);
  open_queue(*publisher);
  return publisher;
}

// One connection for `publishers`, its first client made (so that a set-up that cannot be taken
// is thrown here), its thread started.
void connect_publishers(const mqtt_settings& settings, const std::vector<mqtt_publisher*>& publishers) {
  auto connection = std::make_shared<mqtt_connection>();
  connection->settings = settings;
  connection->format = &format_of(settings);
  connection->served = publishers;
  connection->client = connection->format->make_client(*connection);
  for (mqtt_publisher* publisher : publishers) publisher->connection_to_broker = connection;
  connection->sender = std::thread(send_messages, std::ref(*connection));
}

}  // namespace

publisher_ptr start_publisher(const mqtt_settings& settings, const module& unit) {
  publisher_ptr publisher = new_publisher(settings, unit);
  connect_publishers(settings, {publisher.get()});
  return publisher;
}

std::vector<publisher_ptr> start_publishers(const mqtt_settings& settings, const std::vector<module>& units) {
  if (!format_of(settings).fresh_client_per_connection) {
    std::vector<publisher_ptr> publishers;
    for (const module& unit : units) publishers.push_back(start_publisher(settings, unit));
    return publishers;
  }
  std::vector<publisher_ptr> publishers;
  for (const module& unit : units) publishers.push_back(new_publisher(settings, unit));
  std::vector<mqtt_publisher*> served;
  for (const publisher_ptr& publisher : publishers) served.push_back(publisher.get());
  connect_publishers(settings, served);
  return publishers;
}

void publisher_closer::operator()(mqtt_publisher* publisher) const {
  if (finish_sender(publisher, std::chrono::steady_clock::now() + closing_patience)) delete publisher;
}

std::size_t stop_publishers(std::vector<publisher_ptr>& publishers, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (const publisher_ptr& publisher : publishers) publish_status(*publisher, "stopped");
  for (const publisher_ptr& publisher : publishers) {
    mutex_lock lock(publisher->mutex);
    // A broker that is away takes nothing: no use waiting for it.
    while (!all_taken(*publisher) && !publisher->in_trouble && std::chrono::steady_clock::now() < deadline) {
      wait_until(publisher->wake, publisher->mutex, deadline);
    }
  }
  // The senders stop together; each gets a moment past the patience to say DISCONNECT.
  for (const publisher_ptr& publisher : publishers) {
    const mutex_lock lock(publisher->mutex);
    publisher->stopping = true;
    publisher->wake.notify_all();
  }
  const auto last_moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  std::size_t waiting = 0;
  for (publisher_ptr& publisher : publishers) {
    mqtt_publisher* stopped = publisher.release();
    if (!finish_sender(stopped, last_moment)) continue;
    waiting += count_unsent_records(*stopped);
    delete stopped;
  }
  publishers.clear();
  return waiting;
}

void publish_status(mqtt_publisher& publisher, std::string_view status) {
  const mutex_lock lock(publisher.mutex);
  publisher.status = status;
  publisher.retained.push_back({std::string(status), std::nullopt});
  publisher.wake.notify_all();
}

void follow_results_file(mqtt_publisher& publisher, const std::string& file_name, const device_description& device) {
  {
    const mutex_lock lock(publisher.mutex);
    publisher.device = device;
    publisher.live_file = file_name;
    publisher.live_shift = 0;
    publisher.journal.push_back(file_name);
    publisher.file_ends.push_back(0);
    ++publisher.notices;
    publisher.cursor_at_end = false;
    publisher.wake.notify_all();
  }
  const std::error_code failed = append_to_journal(publisher.files.journal, file_name);
  if (!failed) return;
  const mutex_lock lock(publisher.mutex);
  say_file_problem(publisher, fmt::format("файл {} не внесён в журнал {} ({}): если программа остановится раньше, чем "
                                          "брокер примет его записи, после перезапуска они не будут переданы",
                                          printable(file_name), printable_file_name(publisher.files.journal),
                                          describe(failed)));
}

void publish_record(mqtt_publisher& publisher, written_record record) {
  const mutex_lock lock(publisher.mutex);
  if (publisher.live_file.empty()) return;
  publisher.file_ends.back() = record.number - std::min(record.number, publisher.live_shift);
  ++publisher.notices;
  publisher.cursor_at_end = false;
  publisher.wake.notify_all();
  if (!publisher.connection_to_broker->format->newest_apart) return;
  // The newest record goes as soon as it is taken, whatever waits before it; a newer one replaces
  // one that has not gone yet.
  const auto waiting_latest =
      std::find_if(publisher.retained.begin(), publisher.retained.end(),
                   [&](const retained_message& each) { return each.record.has_value(); });
  if (waiting_latest != publisher.retained.end()) {
    waiting_latest->record = std::move(record);
  } else {
    publisher.retained.push_back({{}, std::move(record)});
  }
}

std::vector<std::string> take_publisher_lines(mqtt_publisher& publisher) {
  const mutex_lock lock(publisher.mutex);
  return std::exchange(publisher.lines, {});
}

std::size_t count_unsent_records(mqtt_publisher& publisher) {
  const mutex_lock lock(publisher.mutex);
  return unsent(publisher);
}

broker_state broker_state_of(mqtt_publisher& publisher) {
  const mutex_lock lock(publisher.mutex);
  return {publisher.connection.connected, publisher.away_since, unsent(publisher), publisher.tracker.passed};
}

std::size_t count_earlier_records(mqtt_publisher& publisher) {
  return publisher.earlier;
}
