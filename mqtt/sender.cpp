// The sender thread of a publisher: the connection, the records read back from the journal's
// results files and handed in order, the acknowledgements, the mark, and every retry. All of the
// library's work for the client happens here, its callbacks included.
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "mqtt/publisher.h"
#include "platform/platform.h"
#include "text/text.h"

namespace {

// The mark of what the broker took is written at most this often (and at the end).
constexpr auto mark_interval = std::chrono::seconds(1);
constexpr int keepalive_seconds = 30;
// How long one turn of the network loop waits for the socket, at most: new records wait no longer.
constexpr int loop_milliseconds = 100;
// A connection the broker has not accepted by then is given up and tried again.
constexpr auto connect_patience = std::chrono::seconds(10);
// The pause between attempts: from the first, doubled after each failure, up to the longest: for
// a broker that cannot be reached, short, so that publishing resumes soon after it is back; for one
// that refuses the login or TLS, or accepts the connection and drops it, long.
constexpr auto first_pause = std::chrono::seconds(1);
constexpr auto longest_pause_while_away = std::chrono::seconds(4);
constexpr auto longest_pause = std::chrono::seconds(30);
// The bad lines of one file said one by one; after these, no more of that file.
constexpr std::size_t bad_lines_said = 10;

using steady = std::chrono::steady_clock;

std::string broker_place(const mqtt_publisher& publisher) {
  return printable(fmt::format("{}:{}", publisher.settings.host, publisher.settings.port));
}

// Says `problem`: at once after a good spell, then at most once a minute and only when it
// changed, so that a broker that keeps failing never floods the console.
void say_problem(mqtt_publisher& publisher, const std::string& problem) REQUIRES(publisher.mutex) {
  const auto now = steady::now();
  if (publisher.in_trouble && (problem == publisher.last_problem || now - publisher.last_line < line_interval)) return;
  publisher.in_trouble = true;
  publisher.last_problem = problem;
  publisher.last_line = now;
  publisher.lines.push_back(
      fmt::format("MQTT: {}: {}; записи ждут в файлах результатов, попытки продолжаются.", broker_place(publisher), problem));
  publisher.wake.notify_all();
}

// Whether `file` was begun in this run.
bool begun_in_this_run(const mqtt_publisher& publisher, const std::string& file) REQUIRES(publisher.mutex) {
  return std::find(publisher.journal.begin() + static_cast<std::ptrdiff_t>(publisher.first_run_file),
                   publisher.journal.end(), file) != publisher.journal.end();
}

// Says once that the records of earlier runs went to the broker, when they all did.
void say_when_caught_up(mqtt_publisher& publisher) REQUIRES(publisher.mutex) {
  if (publisher.earlier == 0 || publisher.caught_up_said || publisher.cursor.file < publisher.first_run_file) return;
  // The records are in flight in order: the oldest one not yet taken says where the broker is.
  for (const tracked_record& each : publisher.tracker.in_flight) {
    if (each.taken) continue;
    if (!begun_in_this_run(publisher, each.place.file)) return;
    break;
  }
  publisher.caught_up_said = true;
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - publisher.started).count();
  publisher.lines.push_back(fmt::format("MQTT: {}записи прежних запусков переданы брокеру ({}) за {}.",
                                        module_words(publisher.unit), publisher.earlier, format_duration(took)));
}

void on_connect(mosquitto*, void* context, int code) {
  auto& connection = *static_cast<mqtt_connection*>(context);
  for (mqtt_publisher* publisher : connection.served) {
    const mutex_lock lock(publisher->mutex);
    publisher->connection.refusal = code;
    if (code != 0) continue;
    publisher->connection.connected = true;
    publisher->away_since = 0;
    // The records in flight are sent again on this connection: their patience starts anew.
    track_sent_again(publisher->tracker, steady::now());
    records_live_from_now(*publisher);
  }
  if (code == 0) connection.format->connected(connection);
}

void on_message(mosquitto*, void* context, const mosquitto_message* message) {
  auto& connection = *static_cast<mqtt_connection*>(context);
  if (message) connection.format->received(connection, *message);
}

// The broker took the message `id`: a retained one, or a record; the mark moves over the records
// taken in order.
void on_publish(mosquitto*, void* context, int id) {
  auto& connection = *static_cast<mqtt_connection*>(context);
  for (mqtt_publisher* each : connection.served) {
    mqtt_publisher& publisher = *each;
    const mutex_lock lock(publisher.mutex);
    if (publisher.retained_in_flight.erase(id) == 0) track_acknowledged(publisher.tracker, id);
    publisher.connection.acknowledged = true;
    // The broker is back only once it takes messages, not merely accepts a connection.
    if (publisher.in_trouble) {
      publisher.lines.push_back(fmt::format("MQTT: брокер {} снова доступен.", broker_place(publisher)));
      publisher.in_trouble = false;
      publisher.last_problem.clear();
    }
    say_when_caught_up(publisher);
    publisher.wake.notify_all();
  }
}

// Hands the messages apart from the queue that wait, in order, each made now. Whether the library
// refused one (then wait a while before trying again).
bool hand_retained(mqtt_connection& connection, mqtt_publisher& publisher) EXCLUDES(publisher.mutex) {
  mutex_lock lock(publisher.mutex);
  while (publisher.connection.connected && !publisher.retained.empty()) {
    const retained_message& front = publisher.retained.front();
    if (!front.record && !publisher.cursor_at_end && connection.format->status_follows_records(front.status)) break;
    retained_message next = std::move(publisher.retained.front());
    publisher.retained.pop_front();
    publisher.connection.handed = true;
    const device_description device = publisher.device;
    lock.unlock();
    const std::optional<outgoing> message = next.record
                                                ? connection.format->newest(connection, publisher, *next.record)
                                                : connection.format->status(connection, publisher, next.status, device);
    if (!message) {
      lock.lock();
      continue;
    }
    const std::optional<int> id = hand(connection, publisher, *message);
    lock.lock();
    if (!id) {
      publisher.retained.push_front(next);
      return true;
    }
    publisher.retained_in_flight.insert(*id);
  }
  return false;
}

// Hands the messages the format says go first now (a new connection's births). Whether the
// library refused one.
bool hand_due(mqtt_connection& connection) {
  mqtt_publisher& first = *connection.served.front();
  for (const outgoing& message : connection.format->due(connection)) {
    if (!hand(connection, first, message)) return true;
  }
  return false;
}

// The cursor goes on with the next file of the journal.
void go_to_next_file(mqtt_publisher& publisher) REQUIRES(publisher.mutex) {
  publisher.cursor = {publisher.cursor.file + 1, {}, std::nullopt};
  publisher.bad_lines_said = 0;
}

// The file the cursor reads cannot be read: said, and the cursor goes on with the next one.
void pass_over_file(mqtt_publisher& publisher, const std::string& problem) REQUIRES(publisher.mutex) {
  say_file_problem(publisher, fmt::format("{}; его записи не передаются, передача продолжается со следующего файла",
                                          problem));
  go_to_next_file(publisher);
}

// The file the cursor reads no longer holds what was read (cut short in place, or replaced): said,
// and the cursor goes on from `end`, its end as it is now (the statuses file read from its start),
// never reading records that are not there.
void go_on_from_end(mqtt_publisher& publisher, const std::string& file, const read_position& end)
    REQUIRES(publisher.mutex) {
  say_file_problem(publisher, fmt::format("файл {} изменился после того, как был прочитан (стал короче или заменён): "
                                          "записи, которых в нём больше нет, не передаются; передача продолжается с "
                                          "его конца",
                                          printable(file)));
  std::size_t& known = publisher.file_ends[publisher.cursor.file];
  if (file == publisher.live_file) publisher.live_shift += known - std::min(known, end.records);
  known = end.records;
  publisher.cursor.at = end;
  publisher.cursor.titles.reset();
}

// Says a bad line of a results file, up to bad_lines_said of each file.
void say_bad_line(mqtt_publisher& publisher, const std::string& file, const read_back_line& line)
    REQUIRES(publisher.mutex) {
  if (publisher.bad_lines_said >= bad_lines_said) return;
  const bool last = ++publisher.bad_lines_said == bad_lines_said;
  publisher.lines.push_back(fmt::format("MQTT: {}, строка {}: {}; строка пропущена, брокеру не передана{}",
                                        printable(file), line.line, line.problem,
                                        last ? " (дальнейшие пропущенные строки этого файла не сообщаются)." : "."));
}

// Syncs the statuses file of the results file `file` up to `read_to` before any record whose line
// stands there is sent: a record the broker got keeps its statuses through a power cut, and a
// repeat after one is the same message. One sync a batch, and none for what was synced before.
void sync_statuses_before_sending(mqtt_publisher& publisher, const std::string& file, std::uint64_t read_to)
    EXCLUDES(publisher.mutex) {
  if (file == publisher.synced_statuses_file && read_to <= publisher.synced_statuses_to) return;
  if (read_to == 0) return;
  const std::error_code failed = sync_file(path_from_utf8(statuses_file_of(file)));
  publisher.synced_statuses_file = file;
  publisher.synced_statuses_to = read_to;
  if (!failed) return;
  const mutex_lock lock(publisher.mutex);
  say_file_problem(publisher, fmt::format("{}: не удалось сохранить на диск ({}): после отключения питания записи, "
                                          "уже переданные брокеру, могут прийти снова без состояний каналов",
                                          printable(statuses_file_of(file)), describe(failed)));
}

// Reads the next records from the journal's files and hands them to the library, while the window
// of records in flight has room. Whether to wait a while before trying again: the library refused
// a message, or the file the recording writes could not be read.
bool hand_records(mqtt_connection& connection, mqtt_publisher& publisher) EXCLUDES(publisher.mutex) {
  if (!connection.format->records_may_go(connection, publisher)) return false;
  mutex_lock lock(publisher.mutex);
  // The files are read in batches: once half the window is free (a catch-up reads 50 records at a
  // time, not one for each acknowledgement); records written one by one go as each is written.
  while (publisher.connection.connected && !publisher.cursor_at_end &&
         publisher.tracker.in_flight.size() <= in_flight_window / 2) {
    if (publisher.cursor.file >= publisher.journal.size()) {
      publisher.cursor_at_end = true;
      break;
    }
    const std::string file = publisher.journal[publisher.cursor.file];
    const bool live = file == publisher.live_file;
    const bool last = publisher.cursor.file + 1 == publisher.journal.size();
    const std::uint64_t notices = publisher.notices;
    std::size_t room = in_flight_window - publisher.tracker.in_flight.size();
    if (live) {
      // The file being recorded is read only as far as the records whose write has returned, synced:
      // the broker never gets a record that a power cut could still take from the file.
      const std::size_t synced = publisher.file_ends[publisher.cursor.file];
      room = std::min(room, synced - std::min(synced, publisher.cursor.at.records));
      if (room == 0) {
        publisher.cursor_at_end = true;
        break;
      }
    }
    queue_cursor cursor = publisher.cursor;
    lock.unlock();
    std::optional<records_read> read;
    std::optional<read_position> end;
    std::string problem;
    try {
      if (!cursor.titles && cursor.at.offset > 0) cursor.titles = read_back_titles(file);
      read = read_back_records(file, cursor.at, room);
      if (read->changed) end = position_at_end(file, {});
    } catch (const std::exception& e) {
      problem = describe(e);
    }
    lock.lock();
    if (!read && live) {
      // The file the recording writes (held by another program, say) is read again after a pause.
      say_file_problem(publisher, problem + "; попытки продолжаются");
      return true;
    }
    if (!read || (read->changed && !end)) {
      pass_over_file(publisher, problem);
      continue;
    }
    if (read->changed) {
      go_on_from_end(publisher, file, *end);
      continue;
    }
    if (read->titles) cursor.titles = read->titles;
    publisher.cursor.titles = cursor.titles;
    if (read->lines.empty()) {
      if (!live && !last) {
        // A file no longer written that ends within a line: what a power cut or a crash left.
        if (read->unfinished) {
          say_file_problem(publisher, fmt::format("{}: последняя строка не закончена (файл оборван, например при "
                                                  "отключении питания); строка пропущена, брокеру не передана",
                                                  printable(file)));
        }
        go_to_next_file(publisher);
        continue;
      }
      // The live file: its next record, once written; the last file: the next one, once begun
      // (unless the recording wrote while this was read).
      publisher.cursor_at_end = publisher.notices == notices;
      break;
    }
    lock.unlock();
    sync_statuses_before_sending(publisher, file, read->next.statuses_offset);
    lock.lock();
    read_position before = publisher.cursor.at;
    publisher.cursor.at = read->next;
    for (const read_back_line& line : read->lines) {
      const queue_mark place{file, line.after, false};
      if (!line.problem.empty()) {
        say_bad_line(publisher, file, line);
        track_passed_over(publisher.tracker, place);
        before = line.after;
        continue;
      }
      const bool late = publisher.cursor.file < publisher.live_from_file ||
                        (publisher.cursor.file == publisher.live_from_file && line.number <= publisher.live_from_record);
      lock.unlock();
      const outgoing message = connection.format->record(connection, publisher, {&*cursor.titles, &line, &file, late});
      const std::optional<int> id = hand(connection, publisher, message);
      lock.lock();
      if (!id) {
        // Read again from this record after the pause.
        publisher.cursor.at = before;
        return true;
      }
      publisher.connection.handed = true;
      track_handed(publisher.tracker, *id, place, steady::now());
      before = line.after;
    }
    say_when_caught_up(publisher);
  }
  return false;
}

// Writes the mark when it moved, at most once a second (and at the end, `now`).
void keep_mark(mqtt_publisher& publisher, bool now) EXCLUDES(publisher.mutex) {
  mutex_lock lock(publisher.mutex);
  const auto time = steady::now();
  if (!publisher.tracker.mark_moved || !publisher.tracker.mark || (!now && time - publisher.mark_written < mark_interval)) {
    return;
  }
  const queue_mark mark = *publisher.tracker.mark;
  publisher.tracker.mark_moved = false;
  publisher.mark_written = time;
  lock.unlock();
  const std::string failed =
      write_mark(publisher.files.mark, mark,
                 fmt::format("kalmeno-mqtt: the last record {} took for unit {} on {}", broker_text(publisher.settings),
                             publisher.unit.id, printable(destination_text(publisher.settings))));
  if (failed.empty()) return;
  lock.lock();
  say_file_problem(publisher, fmt::format("отметку о переданных записях не сохранить ({}): {}; после перезапуска "
                                          "записи, которые брокер уже принял, будут переданы снова",
                                          printable_file_name(publisher.files.mark), failed));
}

struct connection_end {
  ending how = ending::stopped;
  std::string problem;  // for a person
};

// Why the connection that just ended with libmosquitto's `code` (and errno `error`) ended.
connection_end end_of(const mqtt_publisher& publisher, int code, int error) REQUIRES(publisher.mutex) {
  const connection_state& connection = publisher.connection;
  if (connection.refusal != 0) return {ending::failed, describe_refusal(connection.refusal)};
  if (connection.connected && connection.handed && !connection.acknowledged) {
    return {ending::failed,
            "брокер разрывает соединение сразу после публикации и ничего не подтверждает (возможно, сообщение "
            "больше, чем он принимает: max_packet_size)"};
  }
  const bool reached = connection.connected || code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE ||
                       code == MOSQ_ERR_PROTOCOL || code == MOSQ_ERR_MALFORMED_PACKET;
  return {reached ? ending::failed : ending::unreached, describe_mqtt(code, error)};
}

// The record in flight the broker has left unacknowledged too long, said once; or nullopt.
std::optional<connection_end> unanswered_record(mqtt_publisher& publisher) REQUIRES(publisher.mutex) {
  const std::optional<tracked_record> late =
      overdue_record(publisher.tracker, steady::now(), publisher.acknowledgement_patience);
  if (!late) return std::nullopt;
  const std::string said = fmt::format(
      "MQTT: брокер {} не подтвердил запись {} файла {} за {} с; соединение устанавливается заново, "
      "неподтверждённые записи передаются снова.",
      broker_place(publisher), late->place.at.records, printable(late->place.file),
      publisher.acknowledgement_patience.count());
  if (said != publisher.last_unanswered) publisher.lines.push_back(said);
  publisher.last_unanswered = said;
  return connection_end{ending::unanswered, {}};
}

// Whether any publisher of `connection` stops (they stop together).
bool stopping(const mqtt_connection& connection) {
  return std::any_of(connection.served.begin(), connection.served.end(), [](mqtt_publisher* publisher) {
    const mutex_lock lock(publisher->mutex);
    return publisher->stopping;
  });
}

// How the present connection stands for `publisher`: nullopt while it goes on.
std::optional<connection_end> check_connection(mqtt_publisher& publisher, steady::time_point started)
    EXCLUDES(publisher.mutex) {
  const mutex_lock lock(publisher.mutex);
  if (publisher.stopping) return connection_end{};
  if (!publisher.connection.connected && steady::now() - started > connect_patience) {
    return end_of(publisher, MOSQ_ERR_KEEPALIVE, 0);
  }
  if (publisher.connection.connected) return unanswered_record(publisher);
  return std::nullopt;
}

// Serves one connection from its start until it ends, or until the publishers stop. A connection
// the broker has not accepted in time ends too, and so does one on which a record waits too long.
connection_end serve_connection(mqtt_connection& connection) {
  const auto started = steady::now();
  auto hand_again = started;
  while (true) {
    for (mqtt_publisher* publisher : connection.served) {
      if (std::optional<connection_end> end = check_connection(*publisher, started)) return *end;
    }
    const auto now = steady::now();
    if (now >= hand_again) {
      bool refused = hand_due(connection);
      for (mqtt_publisher* publisher : connection.served) {
        refused = refused || hand_retained(connection, *publisher) || hand_records(connection, *publisher);
      }
      if (refused) hand_again = now + longest_pause;
    }
    for (mqtt_publisher* publisher : connection.served) keep_mark(*publisher, false);
    const int result = mosquitto_loop(connection.client.get(), loop_milliseconds, 1);
    if (result != MOSQ_ERR_SUCCESS) {
      const int error = errno;
      mqtt_publisher& first = *connection.served.front();
      const mutex_lock lock(first.mutex);
      return end_of(first, result, error);
    }
  }
}

// The records in flight on a connection that ended are read again from the files, after the mark,
// on the next one; what the library kept of them is dropped with its client.
void read_again_from_mark(mqtt_publisher& publisher) REQUIRES(publisher.mutex) {
  publisher.retained_in_flight.clear();
  if (publisher.tracker.in_flight.empty()) return;
  publisher.tracker.in_flight.clear();
  const std::optional<queue_mark>& mark = publisher.tracker.mark;
  const auto file = mark ? std::find(publisher.journal.begin(), publisher.journal.end(), mark->file)
                         : publisher.journal.begin();
  publisher.cursor = {static_cast<std::size_t>(file - publisher.journal.begin()), mark ? mark->at : read_position{},
                      std::nullopt};
  publisher.bad_lines_said = 0;
  publisher.cursor_at_end = false;
}

// Connects and serves the connection; every failure on the way, a library's or the disk's, is an
// end to be tried again.
connection_end connect_and_serve(mqtt_connection& connection) {
  try {
    if (!connection.client) connection.client = connection.format->make_client(connection);
    const int connecting = mosquitto_connect_async(connection.client.get(), connection.settings.host.c_str(),
                                                   connection.settings.port, keepalive_seconds);
    if (connecting == MOSQ_ERR_SUCCESS) return serve_connection(connection);
    const int error = errno;
    mqtt_publisher& first = *connection.served.front();
    const mutex_lock lock(first.mutex);
    return end_of(first, connecting, error);
  } catch (const std::exception& e) {
    return {ending::failed, describe(e)};
  }
}

}  // namespace

void settle_queue(mqtt_publisher& publisher) {
  std::vector<std::string> earlier_files;
  std::optional<queue_mark> counted;
  read_position from;
  {
    const mutex_lock lock(publisher.mutex);
    earlier_files.assign(publisher.journal.begin(),
                         publisher.journal.begin() + static_cast<std::ptrdiff_t>(publisher.first_run_file));
    counted = publisher.counted_mark;
    from = publisher.cursor.at;
  }
  std::string placing_problem;
  if (counted) {
    try {
      from = place_of_counted_mark(*counted);
    } catch (const std::exception& e) {
      placing_problem = describe(e);
    }
  }
  const waiting_records waiting = count_waiting_records(earlier_files, from);
  const std::vector<other_mark> others = other_marks_of(publisher.unit, publisher.files.mark);
  const std::string who = module_words(publisher.unit);
  const mutex_lock lock(publisher.mutex);
  if (counted) {
    publisher.cursor.at = from;
    publisher.tracker.mark = queue_mark{counted->file, from, false};
    publisher.counted_mark.reset();
    if (!placing_problem.empty()) publisher.lines.push_back("MQTT: " + placing_problem + ".");
  }
  std::copy(waiting.ends.begin(), waiting.ends.end(), publisher.file_ends.begin());
  publisher.earlier = waiting.count;
  publisher.settled = true;
  if (waiting.count > 0) {
    publisher.lines.push_back(
        fmt::format("MQTT: {}записей прежних запусков ждут передачи брокеру: {}.", who, waiting.count));
  }
  for (const other_mark& other : others) {
    publisher.lines.push_back(fmt::format(
        "MQTT: {}брокеру или теме прежних настроек не передано записей: {} (отметка {}: {}); на брокер {} они не "
        "передаются.",
        who, other.waiting, printable_file_name(other.path), printable(other.about), broker_text(publisher.settings)));
  }
}

std::chrono::seconds pause_after(std::chrono::seconds pause, ending how, bool acknowledged) {
  if (acknowledged || how == ending::unanswered) return first_pause;
  return std::min(pause * 2, how == ending::unreached ? longest_pause_while_away : longest_pause);
}

void records_live_from_now(mqtt_publisher& publisher) {
  const bool writing = !publisher.live_file.empty() && !publisher.journal.empty();
  publisher.live_from_file = writing ? publisher.journal.size() - 1 : publisher.journal.size();
  publisher.live_from_record = writing ? publisher.file_ends.back() : 0;
}

std::size_t unsent(const mqtt_publisher& publisher) {
  const auto in_flight = std::count_if(publisher.tracker.in_flight.begin(), publisher.tracker.in_flight.end(),
                                       [](const tracked_record& each) { return !each.taken; });
  std::size_t to_read = 0;
  for (std::size_t file = publisher.cursor.file; file < publisher.file_ends.size(); ++file) {
    const std::size_t read = file == publisher.cursor.file ? publisher.cursor.at.records : 0;
    to_read += publisher.file_ends[file] - std::min(publisher.file_ends[file], read);
  }
  return static_cast<std::size_t>(in_flight) + to_read;
}

void say_file_problem(mqtt_publisher& publisher, const std::string& problem) {
  if (problem == std::exchange(publisher.last_file_problem, problem)) return;
  publisher.lines.push_back("MQTT: " + problem + ".");
}

std::optional<int> hand(mqtt_connection& connection, mqtt_publisher& publisher, const outgoing& message) {
  int id = 0;
  const int sent = mosquitto_publish(connection.client.get(), &id, message.topic.c_str(),
                                     static_cast<int>(message.payload.size()), message.payload.data(), 1,
                                     message.retain);
  if (publish_taken(sent)) return id;
  const mutex_lock lock(publisher.mutex);
  say_problem(publisher, "сообщение не передаётся брокеру: " + describe_mqtt(sent, 0));
  return std::nullopt;
}

client_ptr make_connection_client(mqtt_connection& connection, const outgoing& will) {
  const int unit = connection.served.size() == 1 ? connection.served.front()->unit.id : 0;
  return make_client({&connection.settings, will.topic, will.payload, will.retain, unit, &connection, on_connect,
                      on_publish, on_message});
}

void send_messages(mqtt_connection& connection) {
  block_stop_signals_in_this_thread();
  for (mqtt_publisher* publisher : connection.served) settle_queue(*publisher);
  auto pause = first_pause;
  // The pauses wait on the first publisher: a stop wakes every one.
  mqtt_publisher& first = *connection.served.front();
  while (!stopping(connection)) {
    for (mqtt_publisher* publisher : connection.served) {
      const mutex_lock lock(publisher->mutex);
      publisher->connection = {};
    }
    const connection_end end = connect_and_serve(connection);
    bool acknowledged = false;
    for (mqtt_publisher* publisher : connection.served) {
      keep_mark(*publisher, false);
      const mutex_lock lock(publisher->mutex);
      if (publisher->stopping) continue;
      if (end.how != ending::unanswered) say_problem(*publisher, end.problem);
      acknowledged = acknowledged || publisher->connection.acknowledged;
      publisher->connection.connected = false;
      if (!publisher->away_since) publisher->away_since = std::time(nullptr);
      if (connection.format->fresh_client_per_connection) read_again_from_mark(*publisher);
    }
    if (stopping(connection)) break;
    // A connection given up by us is closed in order before the next attempt.
    if (end.how == ending::unanswered && connection.client) mosquitto_disconnect(connection.client.get());
    if (connection.format->fresh_client_per_connection) connection.client.reset();
    pause = pause_after(pause, end.how, acknowledged);
    const auto resume = steady::now() + pause;
    mutex_lock lock(first.mutex);
    while (!first.stopping && steady::now() < resume) wait_until(first.wake, first.mutex, resume);
  }
  bool connected = false;
  for (mqtt_publisher* publisher : connection.served) {
    keep_mark(*publisher, true);
    const mutex_lock lock(publisher->mutex);
    connected = connected || publisher->connection.connected;
  }
  if (connected) {
    // An orderly end: what the format says last, then DISCONNECT, so that the broker keeps the
    // last will to itself.
    if (const std::optional<outgoing> farewell = connection.format->farewell(connection)) {
      hand(connection, first, *farewell);
      for (int turn = 0; turn < 3; ++turn) mosquitto_loop(connection.client.get(), 10, 1);
    }
    mosquitto_disconnect(connection.client.get());
  }
  for (mqtt_publisher* publisher : connection.served) {
    const mutex_lock lock(publisher->mutex);
    publisher->finished = true;
    publisher->wake.notify_all();
  }
}
