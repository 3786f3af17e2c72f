// A module's publisher as the recording's thread sees it: its start (the queue opened from the
// mark and the journal), what the recording tells it, and its stop.
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "mqtt/publisher.h"
#include "platform/platform.h"
#include "text/text.h"

namespace {

// The names among `files` that nothing in the working folder has any more, in name order.
std::vector<std::string> gone_files(const std::vector<std::string>& files) {
  std::vector<std::string> present;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    present.push_back(utf8_path(entry.path().filename()));
  }
  std::sort(present.begin(), present.end());
  std::vector<std::string> gone;
  for (const std::string& file : files) {
    if (!std::binary_search(present.begin(), present.end(), file)) gone.push_back(file);
  }
  std::sort(gone.begin(), gone.end());
  return gone;
}

// The journal's files from the mark's on, and where in the first of them the broker stopped: the
// mark as it was written (an earlier version's is placed on the sender's thread). A mark or a
// journal that cannot be read is said and set aside; without a journal the module's files are
// taken by their names, from the mark's file on (or all of them), so that nothing is dropped. What
// a power cut left (a torn last line, temporary files) is mended, and the journal rewritten when it
// holds what no longer waits. Reads the mark and the journal only: never a results file, so the
// start costs the same whatever waits.
void open_queue(mqtt_publisher& publisher) REQUIRES(publisher.mutex) {
  const queue_files& files = publisher.files;
  const std::string who = module_words(publisher.unit);
  const std::string mark_name = utf8_path(files.mark.filename());
  const std::string journal_name = utf8_path(files.journal.filename());
  remove_leftover_temporaries([&](const std::string& target) { return target == mark_name || target == journal_name; });
  mark_reading marked = read_mark(files.mark);
  if (!marked.problem.empty()) {
    publisher.lines.push_back(fmt::format(
        "MQTT: {}файл отметки о переданных записях {} не читается: {}; {}, записи передаются с самого старого "
        "файла журнала.",
        who, printable_file_name(files.mark), marked.problem, set_aside(files.mark)));
  }
  journal_reading journal = read_journal(files.journal, publisher.unit);
  bool rewrite = journal.torn;
  for (const std::string& foreign : journal.foreign) {
    publisher.lines.push_back(fmt::format("MQTT: {}журнал файлов {} называет файл другого модуля {}; его записи "
                                          "этим модулем не передаются.",
                                          who, printable_file_name(files.journal), printable(foreign)));
    rewrite = true;
  }
  std::vector<std::string> queued = journal.files;
  if (!journal.problem.empty()) {
    publisher.lines.push_back(fmt::format("MQTT: {}журнал файлов {} не читается: {}; {}; очередь собрана заново по "
                                          "именам файлов результатов этого модуля.",
                                          who, printable_file_name(files.journal), journal.problem,
                                          set_aside(files.journal)));
  }
  if (!journal.problem.empty() || (!journal.found && marked.mark)) {
    // A mark without a journal (as an earlier version left it), or a journal that could not be read:
    // the mark's file and the later ones by name, or every one of this module.
    queued = results_files_from(publisher.unit, marked.mark ? marked.mark->file : std::string());
    rewrite = true;
  }
  // Files that are gone can send nothing: said in one line, and the journal stays as short as what
  // waits. (Something else in a file's place is said when its turn comes.)
  const std::vector<std::string> gone = gone_files(queued);
  if (!gone.empty()) {
    std::string named = printable(gone.front());
    if (gone.size() > 1) named += gone.size() == 2 ? ", " + printable(gone.back()) : ", …, " + printable(gone.back());
    publisher.lines.push_back(fmt::format("MQTT: {}в журнале {} файлов, которых больше нет: {} ({}); их записи не "
                                          "передаются.",
                                          who, printable_file_name(files.journal), gone.size(), named));
    std::erase_if(queued, [&](const std::string& file) { return std::binary_search(gone.begin(), gone.end(), file); });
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
      if (mark.counted_only) {
        publisher.counted_mark = mark;
      } else {
        from = mark.at;
        publisher.tracker.mark = queue_mark{mark.file, from, false};
      }
    }
  }
  if (rewrite) {
    if (const std::string failed = rewrite_journal(files.journal, queued); !failed.empty()) {
      say_file_problem(publisher,
                       fmt::format("журнал файлов {} не сохранить: {}", printable_file_name(files.journal), failed));
    }
  }
  publisher.journal = std::move(queued);
  publisher.first_run_file = publisher.journal.size();
  publisher.file_ends.assign(publisher.journal.size(), 0);
  publisher.cursor = {0, from, std::nullopt};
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
  if (!unit.link.empty()) return fmt::format("модуль {}: ", module_name(unit));
  return unit.one_of_several ? fmt::format("модуль {}: ", unit.id) : std::string();
}

std::string broker_text(const mqtt_settings& settings) {
  return printable(fmt::format("{}://{}:{}", settings.tls ? "mqtts" : "mqtt", settings.host, settings.port));
}

namespace {

publisher_ptr new_publisher(const mqtt_settings& settings, const module& unit, const publishing_patience& patience) {
  publisher_ptr publisher(new mqtt_publisher);
  publisher->acknowledgement_patience = patience.acknowledgement;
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
  if (connection->format->make_state) connection->format_state = connection->format->make_state();
  connection->served = publishers;
  connection->client = connection->format->make_client(*connection);
  for (mqtt_publisher* publisher : publishers) publisher->connection_to_broker = connection;
  connection->sender = std::thread(send_messages, std::ref(*connection));
}

}  // namespace

publisher_ptr start_publisher(const mqtt_settings& settings, const module& unit, const publishing_patience& patience) {
  publisher_ptr publisher = new_publisher(settings, unit, patience);
  connect_publishers(settings, {publisher.get()});
  return publisher;
}

std::vector<publisher_ptr> start_publishers(const mqtt_settings& settings, const std::vector<module>& units,
                                            const publishing_patience& patience) {
  if (!format_of(settings).fresh_client_per_connection) {
    std::vector<publisher_ptr> publishers;
    for (const module& unit : units) publishers.push_back(start_publisher(settings, unit, patience));
    return publishers;
  }
  std::vector<publisher_ptr> publishers;
  for (const module& unit : units) publishers.push_back(new_publisher(settings, unit, patience));
  std::vector<mqtt_publisher*> served;
  for (const publisher_ptr& publisher : publishers) served.push_back(publisher.get());
  connect_publishers(settings, served);
  return publishers;
}

void publisher_closer::operator()(mqtt_publisher* publisher) const {
  if (finish_sender(publisher, std::chrono::steady_clock::now() + closing_patience)) delete publisher;
}

publishers_stopped stop_publishers(std::vector<publisher_ptr>& publishers, std::chrono::milliseconds patience) {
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
  publishers_stopped stopped;
  for (publisher_ptr& publisher : publishers) {
    mqtt_publisher* finished = publisher.release();
    if (!finish_sender(finished, last_moment)) continue;
    stopped.waiting += count_unsent_records(*finished);
    for (std::string& line : take_publisher_lines(*finished)) stopped.lines.push_back(std::move(line));
    delete finished;
  }
  publishers.clear();
  return stopped;
}

void publish_status(mqtt_publisher& publisher, std::string_view status) {
  const mutex_lock lock(publisher.mutex);
  publisher.status = status;
  publisher.retained.push_back({std::string(status), std::nullopt});
  publisher.wake.notify_all();
}

void publish_history(mqtt_publisher& publisher, const std::string& first_file) {
  device_description device;
  try {
    device.titles = read_back_titles(first_file);
  } catch (const std::exception&) {
    // A file that cannot be read is said when its records are read back; the birth has no titles.
  }
  device.file = first_file;
  const mutex_lock lock(publisher.mutex);
  publisher.device = device;
  publisher.status = history_status;
  publisher.retained.push_back({std::string(history_status), std::nullopt});
  publisher.wake.notify_all();
}

void follow_results_file(mqtt_publisher& publisher, const std::string& file_name, const device_description& device) {
  {
    const mutex_lock lock(publisher.mutex);
    publisher.device = device;
    publisher.device.file = file_name;
    publisher.live_file = file_name;
    publisher.live_shift = 0;
    publisher.journal.push_back(file_name);
    publisher.file_ends.push_back(0);
    ++publisher.notices;
    publisher.cursor_at_end = false;
    publisher.wake.notify_all();
  }
  const std::string failed = append_to_journal(publisher.files.journal, file_name);
  if (failed.empty()) return;
  const mutex_lock lock(publisher.mutex);
  say_file_problem(publisher, fmt::format("файл {} не внесён в журнал {} ({}): если программа остановится раньше, чем "
                                          "брокер примет его записи, после перезапуска они не будут переданы",
                                          printable(file_name), printable_file_name(publisher.files.journal),
                                          failed));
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

bool earlier_records_counted(mqtt_publisher& publisher) {
  const mutex_lock lock(publisher.mutex);
  return publisher.settled;
}

broker_state broker_state_of(mqtt_publisher& publisher) {
  const mutex_lock lock(publisher.mutex);
  return {publisher.connection.connected, publisher.away_since, unsent(publisher), publisher.tracker.passed,
          publisher.host_online};
}


