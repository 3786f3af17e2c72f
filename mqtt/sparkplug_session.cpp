// Sparkplug B as the format of the run's one connection: the logger is the edge node, each module
// a device. Every connection has a client of its own whose last will is the NDEATH of a new bdSeq
// (kept on disk first); it opens with NBIRTH and the births of the modules that record; records go
// as DDATA, late ones as history; a rebirth command births everything again; with a primary host,
// records go only while it says it is online.
#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <set>

#include "mqtt/publisher.h"
#include "mqtt/queue.h"
#include "mqtt/sparkplug.h"
#include "platform/platform.h"
#include "text/text.h"

namespace {

using steady = std::chrono::steady_clock;

// Sparkplug B's own state of a connection (its format state), on the sender thread only.
struct sparkplug_session {
  std::filesystem::path birth_sequence_file;  // bdSeq, kept beside the marks across restarts
  std::uint64_t birth_sequence = 0;           // of the present connection
  std::uint8_t seq = 0;                       // of the next message
  bool births_due = false;                    // NBIRTH and every DBIRTH go next
  std::set<std::string> born;                 // the devices whose DBIRTH went on this session
  bool host_online = false;                   // the primary host said it is online
  std::chrono::steady_clock::time_point connected_at;  // when the broker accepted this session
  bool host_away_said = false;                // that the primary host is away was said, and it has not come back
  std::chrono::steady_clock::time_point last_command_line;
  bool command_said = false;
  bool bad_state_said = false;
};

sparkplug_session& session_of(mqtt_connection& connection) {
  return *static_cast<sparkplug_session*>(connection.format_state.get());
}
const sparkplug_session& session_of(const mqtt_connection& connection) {
  return *static_cast<const sparkplug_session*>(connection.format_state.get());
}

std::shared_ptr<void> new_session() {
  return std::make_shared<sparkplug_session>();
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The bdSeq kept on disk, or nullopt when there is none (or it is not one).
std::optional<std::uint64_t> read_birth_sequence(const std::filesystem::path& path) {
  const small_file file = read_small_file(path, 64, links::refused);
  if (file.problem != small_file_problem::none) return std::nullopt;
  std::string_view text = file.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number > 255) return std::nullopt;
  return number;
}

// Says `line` on the first publisher.
void say(mqtt_connection& connection, std::string line) {
  mqtt_publisher& first = *connection.served.front();
  const mutex_lock lock(first.mutex);
  first.lines.push_back(std::move(line));
}

// Whether a module with `status` is a device of the node: one that records, or one whose records
// of an earlier run under these names still go as history.
bool is_born_by(std::string_view status) {
  return status == "recording" || status == history_status;
}

// The number the aliases of the module's metrics are made from, one of its own in the node: its
// unit id on the one link of connection_settings, else 1000 and its place among the node's devices.
int alias_base_of(const mqtt_connection& connection, const mqtt_publisher& publisher) {
  if (publisher.unit.link.empty()) return publisher.unit.id;
  const auto at = std::find(connection.served.begin(), connection.served.end(), &publisher);
  return 1000 + static_cast<int>(at - connection.served.begin());
}

void name_sparkplug_topics(mqtt_publisher& publisher) {
  publisher.record_topic = sparkplug_topic(publisher.settings, "DDATA", sparkplug_device(publisher.unit));
  publisher.status_topic = sparkplug_topic(publisher.settings, "DBIRTH", sparkplug_device(publisher.unit));
  publisher.latest_topic = sparkplug_topic(publisher.settings, "DDEATH", sparkplug_device(publisher.unit));
}

// The next bdSeq, written durably before the connection that carries it: its NDEATH is the will.
client_ptr make_sparkplug_client(mqtt_connection& connection) {
  sparkplug_session& session = session_of(connection);
  if (session.birth_sequence_file.empty()) {
    session.birth_sequence_file = birth_sequence_file_of(connection.settings);
    const std::string name = utf8_path(session.birth_sequence_file.filename());
    remove_leftover_temporaries([&](const std::string& target) { return target == name; });
  }
  const std::optional<std::uint64_t> last = read_birth_sequence(session.birth_sequence_file);
  session.birth_sequence = last ? (*last + 1) % 256 : 0;
  if (const std::string failed = write_birth_sequence(session.birth_sequence_file, session.birth_sequence);
      !failed.empty()) {
    throw std::runtime_error(fmt::format("номер сеанса Sparkplug (bdSeq) не сохранить в {}: {}",
                                         printable_file_name(session.birth_sequence_file), failed));
  }
  return make_connection_client(connection, {sparkplug_topic(connection.settings, "NDEATH"),
                                             node_death(session.birth_sequence, now_ms()), false});
}

void subscribe(mqtt_connection& connection, const std::string& topic) {
  const int code = mosquitto_subscribe(connection.client.get(), nullptr, topic.c_str(), 1);
  if (code != MOSQ_ERR_SUCCESS) {
    say(connection, fmt::format("MQTT: подписка на {} не удалась: {}.", printable(topic), describe_mqtt(code, 0)));
  }
}

// How long after a connection a primary host that has not said it is online is said to be away.
constexpr auto host_patience = std::chrono::seconds(5);

// Tells every module's publisher whether the primary host is online (for the page), and says once
// that it is away when it went (or stays away `host_patience` into a session), and that it is back.
void follow_host(mqtt_connection& connection) {
  sparkplug_session& session = session_of(connection);
  if (!connection.settings.primary_host_id) return;
  for (mqtt_publisher* publisher : connection.served) {
    const mutex_lock lock(publisher->mutex);
    publisher->host_online = session.host_online;
  }
  const bool away = !session.host_online && steady::now() - session.connected_at >= host_patience;
  if (session.host_online && session.host_away_said) {
    session.host_away_said = false;
    say(connection, fmt::format("MQTT: основной узел {} снова на связи; записи, которые ждали его, передаются.",
                                printable(*connection.settings.primary_host_id)));
  } else if (away && !session.host_away_said) {
    session.host_away_said = true;
    say(connection, fmt::format("MQTT: основной узел {} не на связи; записи ждут в файлах и будут переданы, когда он "
                                "вернётся.",
                                printable(*connection.settings.primary_host_id)));
  }
}

// A new session: the commands and the host's state are followed, and the births go first.
void sparkplug_connected(mqtt_connection& connection) {
  sparkplug_session& session = session_of(connection);
  session.births_due = true;
  session.host_online = false;
  session.connected_at = steady::now();
  if (connection.settings.primary_host_id) subscribe(connection, sparkplug_state_topic(connection.settings));
  subscribe(connection, sparkplug_topic(connection.settings, "NCMD"));
  subscribe(connection, sparkplug_topic(connection.settings, "DCMD") + "/+");
}

std::uint8_t next_seq(sparkplug_session& session) {
  return session.seq++;
}

outgoing birth_of(mqtt_connection& connection, const mqtt_publisher& publisher, const device_description& device) {
  session_of(connection).born.insert(sparkplug_device(publisher.unit));
  return {sparkplug_topic(connection.settings, "DBIRTH", sparkplug_device(publisher.unit)),
          device_birth(alias_base_of(connection, publisher), device, next_seq(session_of(connection)), now_ms())};
}

// Whether the node may speak now: always, or with a primary host only while it says it is online
// (a host that connects afresh needs the births before any data).
bool host_listens(const mqtt_connection& connection) {
  return !connection.settings.primary_host_id || session_of(connection).host_online;
}

// NBIRTH with seq 0, then the birth of every module that records; the statuses that waited are
// told by them.
std::vector<outgoing> sparkplug_due(mqtt_connection& connection) {
  sparkplug_session& session = session_of(connection);
  follow_host(connection);
  if (!session.births_due || !host_listens(connection)) return {};
  session.births_due = false;
  session.seq = 0;
  session.born.clear();
  std::vector<outgoing> births{{sparkplug_topic(connection.settings, "NBIRTH"),
                                node_birth(session.birth_sequence, now_ms()), false}};
  ++session.seq;
  for (mqtt_publisher* publisher : connection.served) {
    std::string status;
    device_description device;
    {
      const mutex_lock lock(publisher->mutex);
      status = publisher->status;
      device = publisher->device;
      std::erase_if(publisher->retained, [](const retained_message& each) { return !each.record; });
    }
    if (is_born_by(status)) births.push_back(birth_of(connection, *publisher, device));
  }
  return births;
}

// "recording": the module's birth; anything else (away, stopped): its death, once. While a primary
// host is away, neither: its return births every module that records.
std::optional<outgoing> sparkplug_status(mqtt_connection& connection, const mqtt_publisher& publisher,
                                         const std::string& status, const device_description& device) {
  if (!host_listens(connection)) return std::nullopt;
  if (is_born_by(status)) return birth_of(connection, publisher, device);
  if (session_of(connection).born.erase(sparkplug_device(publisher.unit)) == 0) return std::nullopt;
  return outgoing{sparkplug_topic(connection.settings, "DDEATH", sparkplug_device(publisher.unit)),
                  device_death(next_seq(session_of(connection)), now_ms()), false};
}

outgoing sparkplug_newest(mqtt_connection& connection, const mqtt_publisher& publisher, const written_record& record) {
  return {publisher.record_topic,
          device_data(alias_base_of(connection, publisher), {record.file, record.number}, record.fields, record.statuses,
                      next_seq(session_of(connection)), false),
          false};
}

outgoing sparkplug_record(mqtt_connection& connection, const mqtt_publisher& publisher, const record_to_send& record) {
  return {publisher.record_topic,
          device_data(alias_base_of(connection, publisher), {*record.file, record.line->number}, record.line->fields,
                      record.line->statuses, next_seq(session_of(connection)), record.late),
          false};
}

// A module's data follows its birth on this session, and waits while a primary host is away.
bool records_may_go(const mqtt_connection& connection, const mqtt_publisher& publisher) {
  return session_of(connection).born.contains(sparkplug_device(publisher.unit)) && host_listens(connection);
}

// A module's death goes once its records went.
bool death_follows_records(const std::string& status) {
  return !is_born_by(status);
}

// Says an ignored command: at once, then at most once a minute.
void say_ignored_command(mqtt_connection& connection, const std::string& topic, const std::string& problem) {
  sparkplug_session& session = session_of(connection);
  const auto now = steady::now();
  if (session.command_said && now - session.last_command_line < line_interval) return;
  session.command_said = true;
  session.last_command_line = now;
  say(connection, fmt::format("MQTT: команда из {} не выполнена: {}; модулю ничего не передаётся.", printable(topic),
                              problem));
}

// The largest command or host state read: a rebirth is a few bytes, a state a short JSON text.
// Anything larger is dropped unread.
constexpr std::size_t largest_command = 64 << 10;

void sparkplug_received(mqtt_connection& connection, const mosquitto_message& message) {
  const std::string topic = message.topic ? message.topic : "";
  const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(message.payload),
                                              message.payload ? static_cast<std::size_t>(message.payloadlen) : 0);
  sparkplug_session& session = session_of(connection);
  if (payload.size() > largest_command) {
    return say_ignored_command(connection, topic,
                               fmt::format("сообщение длиной {} байт больше допустимых {} и не читается",
                                           payload.size(), largest_command));
  }
  if (connection.settings.primary_host_id && topic == sparkplug_state_topic(connection.settings)) {
    const std::optional<bool> online =
        read_host_state({reinterpret_cast<const char*>(payload.data()), payload.size()});
    if (online.value_or(false) && !session.host_online) {
      // The host is back: the node and every module that records are born again for it, and what
      // waited for it follows the births as history.
      session.births_due = true;
      for (mqtt_publisher* publisher : connection.served) {
        const mutex_lock lock(publisher->mutex);
        records_live_from_now(*publisher);
      }
    }
    // A host away knows nothing of this session's births any more.
    if (!online.value_or(false)) session.born.clear();
    session.host_online = online.value_or(false);
    follow_host(connection);
    if (!online && !session.bad_state_said) {
      say(connection, fmt::format("MQTT: сообщение о состоянии основного узла {} не читается (нужен JSON "
                                  "{{\"online\": true|false, …}}); узел считается не на связи, записи ждут в файлах.",
                                  printable(topic)));
    }
    session.bad_state_said = session.bad_state_said || !online;
    return;
  }
  if (topic != sparkplug_topic(connection.settings, "NCMD")) {
    return say_ignored_command(connection, topic, "команды устройствам не поддерживаются");
  }
  const command_reading command = read_node_command(payload);
  if (!command.rebirth) return say_ignored_command(connection, topic, command.problem);
  session.births_due = true;
}

std::optional<outgoing> sparkplug_farewell(mqtt_connection& connection) {
  return outgoing{sparkplug_topic(connection.settings, "NDEATH"),
                  node_death(session_of(connection).birth_sequence, now_ms()), false};
}

}  // namespace

const payload_format sparkplug_format{
    .name_topics = name_sparkplug_topics,
    .fresh_client_per_connection = true,
    .newest_apart = false,
    .make_client = make_sparkplug_client,
    .connected = sparkplug_connected,
    .due = sparkplug_due,
    .status = sparkplug_status,
    .newest = sparkplug_newest,
    .record = sparkplug_record,
    .records_may_go = records_may_go,
    .status_follows_records = death_follows_records,
    .received = sparkplug_received,
    .farewell = sparkplug_farewell,
    .make_state = new_session,
};
