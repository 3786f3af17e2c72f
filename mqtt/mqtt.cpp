#include "mqtt/mqtt.h"

#include <fmt/core.h>
#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "mqtt/queue.h"
#include "platform/platform.h"
#include "results/results.h"
#include "settings/settings.h"
#include "text/text.h"

namespace {

// Records handed to the library and not yet acknowledged, at most: the rest wait in the results files.
constexpr std::size_t in_flight_window = 100;
// The mark of what the broker took is written at most this often (and at the end).
constexpr auto mark_interval = std::chrono::seconds(1);
constexpr int keepalive_seconds = 30;
// How long one turn of the network loop waits for the socket, at most: new records wait no longer.
constexpr int loop_milliseconds = 100;
// A connection the broker has not accepted by then is given up and tried again.
constexpr auto connect_patience = std::chrono::seconds(10);
// The pause between attempts: from the first, doubled after each failure, up to the last.
constexpr auto first_pause = std::chrono::seconds(1);
constexpr auto longest_pause = std::chrono::seconds(30);
// While a problem lasts, a line at most this often.
constexpr auto line_interval = std::chrono::minutes(1);

struct mosquitto_destroyer {
  void operator()(mosquitto* client) const {
    mosquitto_destroy(client);
  }
};
using client_ptr = std::unique_ptr<mosquitto, mosquitto_destroyer>;

// --- What the broker or the network did, in Russian

}  // namespace

std::string describe_mqtt(int code, int error) {
  switch (code) {
    case MOSQ_ERR_CONN_REFUSED:
      return "брокер отказал в подключении";
    case MOSQ_ERR_AUTH:
      return "неверное имя пользователя или пароль";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return "защищённое соединение (TLS) не установлено: сертификат брокера не принят (просрочен, выдан другим "
             "центром или не на этот адрес) или на этом порту нет TLS";
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
      return "соединение потеряно";
    case MOSQ_ERR_KEEPALIVE:
      return "брокер не отвечает";
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
      return "адрес брокера не найден (проверьте имя в mqtt_settings/url)";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
      return "на этом адресе отвечают не по протоколу MQTT";
    case MOSQ_ERR_NOMEM:
      return "не хватает памяти";
    case MOSQ_ERR_ERRNO:
      if (error == 0) return "брокер закрыл соединение, не ответив по протоколу MQTT";
      return describe(errno_code(error));
    default:
      return fmt::format("ошибка MQTT {}", code);
  }
}

namespace {

// A CONNACK that refused the connection, in Russian (MQTT 3.1.1 return codes).
std::string describe_refusal(int code) {
  switch (code) {
    case 4:
    case 5:
      return "неверное имя пользователя или пароль";
    case 2:
      return "брокер не принял имя клиента";
    case 3:
      return "брокер не готов";
    default:
      return fmt::format("брокер отказал в подключении (код {})", code);
  }
}

// Whether mosquitto_publish kept the message (it sends it once connected) despite `code`; the
// codes before it queues a message mean it was not taken at all.
bool publish_taken(int code) {
  return code != MOSQ_ERR_INVAL && code != MOSQ_ERR_MALFORMED_UTF8 && code != MOSQ_ERR_PAYLOAD_SIZE &&
         code != MOSQ_ERR_OVERSIZE_PACKET && code != MOSQ_ERR_NOMEM && code != MOSQ_ERR_QOS_NOT_SUPPORTED &&
         code != MOSQ_ERR_NOT_SUPPORTED;
}

void initialise_library_once() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { mosquitto_lib_init(); });
}

// Throws when a set-up call of the client failed: the client is not used with less than was asked.
void check_set_up(int code, std::string_view what) {
  if (code == MOSQ_ERR_SUCCESS) return;
  throw std::runtime_error(fmt::format("MQTT: {} не удалось ({}); публикация не начата", what,
                                       describe_mqtt(code, code == MOSQ_ERR_ERRNO ? errno : 0)));
}

}  // namespace

struct mqtt_publisher {
  mqtt_settings settings;
  module unit;
  std::string record_topic;
  std::string status_topic;
  std::string latest_topic;
  std::filesystem::path mark_file;
  client_ptr client;

  std::mutex mutex;
  std::condition_variable wake;
  // Retained messages not yet handed to the library, oldest first: statuses, and the newest record
  // (a newer one replaces it while it waits).
  struct retained_message {
    const std::string* topic;
    std::string payload;
  };
  std::deque<retained_message> retained;
  std::string status;                // the newest status handed
  std::set<int> retained_in_flight;  // their message ids, while the broker has not taken them

  // The queue on disk. The cursor is the sender's own; the rest is shared.
  queue_cursor cursor;
  bool cursor_at_end = false;  // nothing more to read until the recording writes again
  std::uint64_t written = 0;   // how often the recording said it wrote: a notice during a read counts
  std::string live_file;       // the results file the recording writes now, or empty
  std::size_t live_records = 0;
  struct record_in_flight {
    int id = 0;
    record_position position;
    bool taken = false;
  };
  std::deque<record_in_flight> records_in_flight;  // handed, in order
  std::optional<record_position> mark;             // the last record the broker took, in order
  bool mark_changed = false;
  std::chrono::steady_clock::time_point mark_written{};

  bool stopping = false;
  bool finished = false;  // the sender's thread has done its last work

  // The present connection.
  bool connected = false;     // accepted by the broker, and not lost since
  bool acknowledged = false;  // the broker acknowledged a message on it
  bool handed = false;        // a message was handed to the library on it
  int refusal = 0;            // the broker's refusal (CONNACK code) of it, or 0

  // What the person was told.
  bool in_trouble = false;  // a problem was said, and the broker has not acknowledged anything since
  std::string last_problem;
  std::chrono::steady_clock::time_point last_line;
  std::string last_file_problem;
  std::vector<std::string> lines;
  std::thread sender;
};

namespace {

// Says `problem`: at once after a good spell, then at most once a minute and only when it
// changed, so that a broker that keeps failing never floods the console. Under the mutex.
void say_problem(mqtt_publisher& publisher, const std::string& problem) {
  const auto now = std::chrono::steady_clock::now();
  if (publisher.in_trouble && (problem == publisher.last_problem || now - publisher.last_line < line_interval)) return;
  publisher.in_trouble = true;
  publisher.last_problem = problem;
  publisher.last_line = now;
  publisher.lines.push_back(fmt::format("MQTT: {}:{}: {}; записи ждут в файлах результатов, попытки продолжаются.",
                                        publisher.settings.host, publisher.settings.port, problem));
  publisher.wake.notify_all();
}

// Says a problem of the queue on disk once, until another one. Under the mutex.
void say_file_problem(mqtt_publisher& publisher, const std::string& problem) {
  if (problem == std::exchange(publisher.last_file_problem, problem)) return;
  publisher.lines.push_back("MQTT: " + problem);
}

void on_connect(mosquitto*, void* context, int code) {
  auto& publisher = *static_cast<mqtt_publisher*>(context);
  const std::lock_guard lock(publisher.mutex);
  publisher.refusal = code;
  if (code != 0) return;
  publisher.connected = true;
  // The broker may have lost the retained status, or published the last will: the newest status
  // goes first, unless one waits to be published anyway.
  const bool status_waiting =
      std::any_of(publisher.retained.begin(), publisher.retained.end(),
                  [&](const mqtt_publisher::retained_message& each) { return each.topic == &publisher.status_topic; });
  if (!publisher.status.empty() && !status_waiting) {
    publisher.retained.push_front({&publisher.status_topic, publisher.status});
  }
}

// The broker took the message `id`: a retained one, or a record; the mark moves over the records
// taken in order.
void on_publish(mosquitto*, void* context, int id) {
  auto& publisher = *static_cast<mqtt_publisher*>(context);
  const std::lock_guard lock(publisher.mutex);
  if (publisher.retained_in_flight.erase(id) == 0) {
    for (auto& each : publisher.records_in_flight) {
      if (each.id == id) each.taken = true;
    }
    while (!publisher.records_in_flight.empty() && publisher.records_in_flight.front().taken) {
      publisher.mark = publisher.records_in_flight.front().position;
      publisher.mark_changed = true;
      publisher.records_in_flight.pop_front();
    }
  }
  publisher.acknowledged = true;
  // The broker is back only once it takes messages, not merely accepts a connection.
  if (publisher.in_trouble) {
    publisher.lines.push_back(
        fmt::format("MQTT: брокер {}:{} снова доступен.", publisher.settings.host, publisher.settings.port));
    publisher.in_trouble = false;
    publisher.last_problem.clear();
  }
  publisher.wake.notify_all();
}

// Sets up the client: its last will, its login, its TLS; each step checked.
client_ptr make_client(const mqtt_publisher& publisher, void* context) {
  initialise_library_once();
  const std::string id = fmt::format("kalmeno-{}-{}-{:08x}", host_name(), publisher.unit.id,
                                     static_cast<std::uint32_t>(unpredictable_number()));
  client_ptr client(mosquitto_new(id.c_str(), true, context));
  if (!client) throw std::runtime_error("MQTT: клиент не создан: " + describe(errno_code(errno)));
  check_set_up(mosquitto_will_set(client.get(), publisher.status_topic.c_str(), 7, "offline", 1, true),
               "последняя воля (статус offline)");
  const mqtt_settings& settings = publisher.settings;
  if (settings.username) {
    check_set_up(mosquitto_username_pw_set(client.get(), settings.username->c_str(),
                                           settings.password ? settings.password->c_str() : nullptr),
                 "имя пользователя и пароль");
  }
  if (settings.tls) {
    if (settings.ca_file) {
      check_set_up(mosquitto_tls_set(client.get(), settings.ca_file->c_str(), nullptr, nullptr, nullptr, nullptr),
                   "защищённое соединение (TLS) с сертификатом из mqtt_settings/ca_file");
    } else {
      check_set_up(mosquitto_int_option(client.get(), MOSQ_OPT_TLS_USE_OS_CERTS, 1),
                   "защищённое соединение (TLS) с сертификатами системы");
    }
    check_set_up(mosquitto_tls_opts_set(client.get(), 1, nullptr, nullptr), "проверка сертификата брокера");
  }
  mosquitto_connect_callback_set(client.get(), on_connect);
  mosquitto_publish_callback_set(client.get(), on_publish);
  return client;
}

// Hands one message to the library; its id, or nullopt when the library refused it outright (then
// said, and the sender hands nothing more for a while: never a busy loop). Not under the mutex.
std::optional<int> hand(mqtt_publisher& publisher, const std::string& topic, const std::string& payload, bool retain) {
  int id = 0;
  const int sent = mosquitto_publish(publisher.client.get(), &id, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, retain);
  if (publish_taken(sent)) return id;
  const std::lock_guard lock(publisher.mutex);
  say_problem(publisher, "сообщение не передаётся брокеру: " + describe_mqtt(sent, 0));
  return std::nullopt;
}

// Hands the retained messages that wait, in order. Whether the library refused one.
bool hand_retained(mqtt_publisher& publisher) {
  std::unique_lock lock(publisher.mutex);
  while (publisher.connected && !publisher.retained.empty()) {
    const mqtt_publisher::retained_message next = publisher.retained.front();
    publisher.retained.pop_front();
    publisher.handed = true;
    lock.unlock();
    const std::optional<int> id = hand(publisher, *next.topic, next.payload, true);
    lock.lock();
    if (!id) {
      publisher.retained.push_front(next);
      return true;
    }
    publisher.retained_in_flight.insert(*id);
  }
  return false;
}

// Moves the cursor to the module's next results file once the one it reads is done with: the
// recording writes a later one, or (at a start, after an outage) later ones stand in the folder.
// Whether it moved. Not under the mutex: the sender's own.
bool move_to_next_file(mqtt_publisher& publisher) {
  const std::string next = file_after(results_files_of(publisher.unit), publisher.cursor.file);
  if (next.empty()) return false;
  publisher.cursor = {next, 0, 0, {}};
  return true;
}

// Reads the next records from the results files and hands them to the library, while the window
// of records in flight has room. Whether the library refused one.
bool hand_records(mqtt_publisher& publisher) {
  std::unique_lock lock(publisher.mutex);
  while (publisher.connected && !publisher.cursor_at_end && !publisher.cursor.file.empty() &&
         publisher.records_in_flight.size() < in_flight_window) {
    const bool reading_live = publisher.cursor.file == publisher.live_file;
    // Of the file the recording writes, only the records it said are written (their statuses too).
    const std::size_t said = reading_live && publisher.live_records > publisher.cursor.number
                                 ? publisher.live_records - publisher.cursor.number
                                 : 0;
    const std::size_t room =
        std::min(in_flight_window - publisher.records_in_flight.size(), reading_live ? said : in_flight_window);
    const std::uint64_t notices = publisher.written;
    lock.unlock();
    std::vector<queued_record> records;
    std::string problem;
    try {
      records = take_records(publisher.cursor, room);
    } catch (const std::exception& e) {
      problem = fmt::format("{}; записи отправляются со следующего файла", describe(e));
    }
    if (records.empty() && (reading_live || !move_to_next_file(publisher))) {
      lock.lock();
      if (!problem.empty()) say_file_problem(publisher, problem);
      // A file done with: the next one, once it exists; the live one: its next record, once written
      // (unless the recording wrote while this was read).
      publisher.cursor_at_end = publisher.written == notices;
      return false;
    }
    if (!problem.empty()) {
      lock.lock();
      say_file_problem(publisher, problem);
      lock.unlock();
    }
    for (const queued_record& record : records) {
      const std::string message = record_message(record.titles, record.fields, record.status, publisher.unit.id,
                                                 record.position.file, record.position.number);
      const std::optional<int> id = hand(publisher, publisher.record_topic, message, false);
      lock.lock();
      if (!id) {
        // Read again from this record after the pause.
        publisher.cursor = cursor_after({record.position.file, record.position.number - 1});
        return true;
      }
      publisher.handed = true;
      publisher.records_in_flight.push_back({*id, record.position, false});
      lock.unlock();
    }
    lock.lock();
  }
  return false;
}

// Writes the mark when it moved, at most once a second (and at the end, `now`).
void keep_mark(mqtt_publisher& publisher, bool now) {
  std::unique_lock lock(publisher.mutex);
  const auto time = std::chrono::steady_clock::now();
  if (!publisher.mark_changed || !publisher.mark || (!now && time - publisher.mark_written < mark_interval)) return;
  const record_position mark = *publisher.mark;
  publisher.mark_changed = false;
  publisher.mark_written = time;
  lock.unlock();
  const std::error_code failed =
      write_mark(publisher.mark_file, mark,
                 fmt::format("kalmeno-mqtt: the last record {} took for unit {} on {}", broker_text(publisher.settings),
                             publisher.unit.id, printable(publisher.settings.topic)));
  if (!failed) return;
  lock.lock();
  say_file_problem(publisher, fmt::format("отметку о переданных записях не сохранить ({}): {}",
                                          printable_file_name(publisher.mark_file), describe(failed)));
}

// Why the connection that just ended ended, for a person. Under the mutex.
std::string connection_problem(const mqtt_publisher& publisher, int code, int error) {
  if (publisher.refusal != 0) return describe_refusal(publisher.refusal);
  if (publisher.connected && publisher.handed && !publisher.acknowledged) {
    return "брокер разрывает соединение сразу после публикации и ничего не подтверждает (возможно, сообщение "
           "больше, чем он принимает: max_packet_size)";
  }
  return describe_mqtt(code, error);
}

// How a connection ended: libmosquitto's code and errno at that moment.
struct connection_end {
  int code = MOSQ_ERR_SUCCESS;
  int error = 0;
};

// Serves one connection from its start until it ends, or until the publisher stops (then the
// code is MOSQ_ERR_SUCCESS). A connection the broker has not accepted in time ends too.
connection_end serve_connection(mqtt_publisher& publisher) {
  const auto started = std::chrono::steady_clock::now();
  auto hand_again = started;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    {
      const std::lock_guard lock(publisher.mutex);
      if (publisher.stopping) return {};
      if (!publisher.connected && now - started > connect_patience) return {MOSQ_ERR_KEEPALIVE, 0};
    }
    if (now >= hand_again && (hand_retained(publisher) || hand_records(publisher))) hand_again = now + longest_pause;
    keep_mark(publisher, false);
    const int result = mosquitto_loop(publisher.client.get(), loop_milliseconds, 1);
    if (result != MOSQ_ERR_SUCCESS) return {result, errno};
  }
}

// Waits `pause`, or less when the publisher stops. Under the lock.
void rest(mqtt_publisher& publisher, std::unique_lock<std::mutex>& lock, std::chrono::seconds pause) {
  publisher.wake.wait_for(lock, pause, [&] { return publisher.stopping; });
}

// The sender's thread: connects, publishes in order while connected, and after every failure
// (refused, lost, TLS, a broker that takes nothing) tries again after a pause that grows until
// the broker acknowledges something. All the library's work for this client happens here.
void send_messages(mqtt_publisher& publisher) {
  block_stop_signals_in_this_thread();
  auto pause = first_pause;
  std::unique_lock lock(publisher.mutex);
  while (!publisher.stopping) {
    publisher.connected = publisher.acknowledged = publisher.handed = false;
    publisher.refusal = 0;
    lock.unlock();
    const int connecting = mosquitto_connect_async(publisher.client.get(), publisher.settings.host.c_str(),
                                                   publisher.settings.port, keepalive_seconds);
    const connection_end end =
        connecting == MOSQ_ERR_SUCCESS ? serve_connection(publisher) : connection_end{connecting, errno};
    keep_mark(publisher, false);
    lock.lock();
    if (publisher.stopping) break;
    say_problem(publisher, connection_problem(publisher, end.code, end.error));
    publisher.connected = false;
    pause = publisher.acknowledged ? first_pause : std::min(pause * 2, longest_pause);
    rest(publisher, lock, pause);
  }
  const bool connected = publisher.connected;
  lock.unlock();
  keep_mark(publisher, true);
  // An orderly DISCONNECT: the broker keeps the last will to itself.
  if (connected) mosquitto_disconnect(publisher.client.get());
  lock.lock();
  publisher.finished = true;
  publisher.wake.notify_all();
}

// Whether everything the recording wrote was taken by the broker. Under the mutex.
bool all_taken(const mqtt_publisher& publisher) {
  return publisher.retained.empty() && publisher.retained_in_flight.empty() && publisher.records_in_flight.empty() &&
         (publisher.live_file.empty() || (publisher.mark && publisher.mark->file == publisher.live_file &&
                                          publisher.mark->number >= publisher.live_records));
}

// Tells the sender to stop and waits for it until `deadline`. A sender still busy then (a name
// lookup that hangs) is left to the end of the process, with its publisher: it never holds up
// the stop.
bool finish_sender(mqtt_publisher* publisher, std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(publisher->mutex);
    publisher->stopping = true;
    publisher->wake.notify_all();
    if (!publisher->wake.wait_until(lock, deadline, [&] { return publisher->finished; })) {
      publisher->sender.detach();
      return false;
    }
  }
  publisher->sender.join();
  return true;
}

// The value of a record's field as a JSON number: the very text of the results file, or null.
std::string json_number(const std::string& text) {
  return text.empty() ? "null" : text;
}

}  // namespace

std::string broker_text(const mqtt_settings& settings) {
  return printable(fmt::format("{}://{}:{}", settings.tls ? "mqtts" : "mqtt", settings.host, settings.port));
}

publisher_ptr start_publisher(const mqtt_settings& settings, const module& unit) {
  publisher_ptr publisher(new mqtt_publisher);
  publisher->settings = settings;
  publisher->unit = unit;
  publisher->record_topic = fmt::format("{}/{}/record", settings.topic, unit.id);
  publisher->status_topic = fmt::format("{}/{}/status", settings.topic, unit.id);
  publisher->latest_topic = fmt::format("{}/{}/latest", settings.topic, unit.id);
  publisher->mark_file = mark_path(settings, unit);
  // Where the broker's records stopped the last time: the records after it go first. Without a
  // mark (a first start) publishing begins with this run's own recording.
  publisher->mark = read_mark(publisher->mark_file);
  if (publisher->mark) {
    try {
      publisher->cursor = cursor_after(*publisher->mark);
    } catch (const std::exception& e) {
      say_file_problem(*publisher, fmt::format("{}; записи отправляются со следующего файла", describe(e)));
      publisher->cursor = {publisher->mark->file, 0, 0, {}};
      publisher->cursor_at_end = !move_to_next_file(*publisher);
    }
  }
  publisher->client = make_client(*publisher, publisher.get());
  publisher->sender = std::thread(send_messages, std::ref(*publisher));
  return publisher;
}

void publisher_closer::operator()(mqtt_publisher* publisher) const {
  if (finish_sender(publisher, std::chrono::steady_clock::now() + closing_patience)) delete publisher;
}

std::size_t stop_publishers(std::vector<publisher_ptr>& publishers, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (const publisher_ptr& publisher : publishers) publish_status(*publisher, "stopped");
  for (const publisher_ptr& publisher : publishers) {
    std::unique_lock lock(publisher->mutex);
    // A broker that is away takes nothing: no use waiting for it.
    publisher->wake.wait_until(lock, deadline, [&] { return all_taken(*publisher) || publisher->in_trouble; });
  }
  // The senders stop together; each gets a moment past the patience to say DISCONNECT.
  for (const publisher_ptr& publisher : publishers) {
    const std::lock_guard lock(publisher->mutex);
    publisher->stopping = true;
    publisher->wake.notify_all();
  }
  const auto last_moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * loop_milliseconds);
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
  const std::lock_guard lock(publisher.mutex);
  publisher.status = status;
  publisher.retained.push_back({&publisher.status_topic, std::string(status)});
  publisher.wake.notify_all();
}

void follow_results_file(mqtt_publisher& publisher, const std::string& file_name) {
  const std::lock_guard lock(publisher.mutex);
  publisher.live_file = file_name;
  publisher.live_records = 0;
  ++publisher.written;
  // A first start publishes from this run's own recording on.
  if (!publisher.mark && publisher.cursor.file.empty()) {
    publisher.cursor = {file_name, 0, 0, {}};
    publisher.mark = record_position{file_name, 0};
  }
  publisher.cursor_at_end = false;
}

void publish_record(mqtt_publisher& publisher, std::size_t number, std::string message) {
  const std::lock_guard lock(publisher.mutex);
  publisher.live_records = number;
  publisher.cursor_at_end = false;
  ++publisher.written;
  // The newest record goes as soon as it is taken, whatever waits before it; a newer one replaces
  // one that has not gone yet.
  const auto waiting_latest =
      std::find_if(publisher.retained.begin(), publisher.retained.end(),
                   [&](const mqtt_publisher::retained_message& each) { return each.topic == &publisher.latest_topic; });
  if (waiting_latest != publisher.retained.end()) {
    waiting_latest->payload = std::move(message);
  } else {
    publisher.retained.push_back({&publisher.latest_topic, std::move(message)});
  }
  publisher.wake.notify_all();
}

std::vector<std::string> take_publisher_lines(mqtt_publisher& publisher) {
  const std::lock_guard lock(publisher.mutex);
  return std::exchange(publisher.lines, {});
}

std::size_t count_unsent_records(mqtt_publisher& publisher) {
  std::optional<record_position> mark;
  {
    const std::lock_guard lock(publisher.mutex);
    mark = publisher.mark;
  }
  if (!mark) return 0;
  return count_records_after(*mark, results_files_of(publisher.unit));
}

std::string record_message(const column_titles& titles, const std::vector<std::string>& fields,
                           const std::optional<std::vector<std::string>>& status, int unit,
                           const std::string& file_name, std::size_t number) {
  std::tm time{};
  const bool stamped = !fields.empty() && parse_time_stamp(fields[0], time);
  nlohmann::json texts = {{"time", stamped ? format_iso_time(time) : (fields.empty() ? "" : fields[0])},
                          {"unit", unit},
                          {"file", file_name},
                          {"record", number},
                          {"titles", {titles[1], titles[2], titles[3]}},
                          {"status", status ? nlohmann::json(*status) : nlohmann::json()}};
  std::string message = texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  message.pop_back();  // the closing brace: the numbers follow, written as the results file holds them
  message += ",\"values\":[";
  for (std::size_t field = 1; field < 4; ++field) {
    message += (field > 1 ? "," : "") + json_number(field < fields.size() ? fields[field] : std::string());
  }
  return message + "]}";
}

struct publishing {
  std::vector<module> units;
  say_function say;
  int retry_seconds = 10;
  std::map<int, publisher_ptr> publishers;
  bool settled = false;  // started, or nothing to publish: config.json is not read again
  std::chrono::steady_clock::time_point next_reading;
  std::string last_problem;
  // The lines said lately, with when: the same line from another module's publisher is not said again.
  std::map<std::string, std::chrono::steady_clock::time_point> said;
};

namespace {

// Starts every module's publisher to the broker of `settings`; throws when one cannot be set up.
void start_publishers(publishing& run, const mqtt_settings& settings) {
  std::map<int, publisher_ptr> started;
  for (const module& unit : run.units) started[unit.id] = start_publisher(settings, unit);
  run.publishers = std::move(started);
  run.settled = true;
  run.say(fmt::format("MQTT: записи публикуются на брокер {}, темы {}/<модуль>/record, …/latest и …/status.",
                      broker_text(settings), printable(settings.topic)));
}

// Reads config.json and starts every module's publisher when it has mqtt_settings; throws what
// stands in the way.
void start_configured_publishers(publishing& run) {
  const configuration config = read_configuration();
  const std::optional<mqtt_settings>& settings = use(config.mqtt);
  if (settings) return start_publishers(run, *settings);
  run.settled = true;
}

publishing_ptr new_publishing(const std::vector<module>& units, say_function say) {
  publishing_ptr run(new publishing);
  run->units = units;
  run->say = std::move(say);
  return run;
}

// Tries to start publishing when it is due, saying a problem once until it changes.
void try_to_start(publishing& run) {
  const auto now = std::chrono::steady_clock::now();
  if (run.settled || now < run.next_reading) return;
  run.next_reading = now + std::chrono::seconds(run.retry_seconds);
  try {
    start_configured_publishers(run);
  } catch (const std::exception& e) {
    if (interrupt_requested()) throw operator_interrupt{};
    const std::string problem = describe(e);
    if (problem == std::exchange(run.last_problem, problem)) return;
    run.say(fmt::format("MQTT: публикация не начата: {}; запись идёт, config.json будет прочитан снова через {} с.",
                        problem, run.retry_seconds));
  }
}

}  // namespace

publishing_ptr start_publishing(const std::vector<module>& units, bool keep_trying, say_function say,
                                int retry_seconds) {
  publishing_ptr run = new_publishing(units, std::move(say));
  run->retry_seconds = retry_seconds;
  if (keep_trying) {
    try_to_start(*run);
  } else {
    start_configured_publishers(*run);
  }
  return run;
}

publishing_ptr start_publishing(const mqtt_settings& settings, const std::vector<module>& units, say_function say) {
  publishing_ptr run = new_publishing(units, std::move(say));
  start_publishers(*run, settings);
  return run;
}

bool publishes(const publishing& run) {
  return !run.settled || !run.publishers.empty();
}

mqtt_publisher* publisher_of(publishing& run, int unit) {
  try_to_start(run);
  const auto found = run.publishers.find(unit);
  return found == run.publishers.end() ? nullptr : found->second.get();
}

void say_publishing_lines(publishing& run) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(run.said, [&](const auto& entry) { return now - entry.second >= line_interval; });
  for (const auto& [unit, publisher] : run.publishers) {
    for (const std::string& line : take_publisher_lines(*publisher)) {
      if (run.said.emplace(line, now).second) run.say(line);
    }
  }
}

void publishing_closer::operator()(publishing* run) const {
  std::vector<publisher_ptr> publishers;
  for (auto& [unit, publisher] : run->publishers) publishers.push_back(std::move(publisher));
  run->publishers.clear();
  // What the publishers had to say before they stopped (a file that could not be read), then what waits.
  say_publishing_lines(*run);
  const std::size_t unsent = stop_publishers(publishers, closing_patience);
  if (unsent > 0) {
    run->say(
        fmt::format("MQTT: брокер ещё не принял записей: {}; они ждут в файлах результатов и будут отправлены "
                    "при следующем запуске.",
                    unsent));
  }
  delete run;
}
