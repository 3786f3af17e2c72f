// The logger's own JSON messages: a record's, the same bytes whether it is made live from a cycle
// or from the results file read back after an outage; the statuses; the format's table.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "mqtt/publisher.h"

namespace {

// The number texts of the file (or of the statuses line) as a JSON array; an empty text is null.
std::string json_numbers(const std::string* texts, std::size_t count) {
  std::string array = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) array += ',';
    array += texts[i].empty() ? "null" : texts[i];
  }
  return array + "]";
}

}  // namespace

std::string record_message(const column_titles& titles, const std::vector<std::string>& fields,
                           const std::optional<record_statuses>& statuses, const module& unit,
                           const std::string& file_name, std::size_t number) {
  std::tm time{};
  const bool stamped = fields.size() == 4 && parse_time_stamp(fields[0], time);
  const std::array<std::string, 3> missing{};
  const std::string* values = fields.size() == 4 ? &fields[1] : missing.data();
  nlohmann::json texts = {{"time", stamped ? format_iso_time(time) : nullptr},
                          {"unit", unit.id},
                          {"file", file_name},
                          {"record", number},
                          {"titles", {titles[1], titles[2], titles[3]}},
                          {"status", statuses ? nlohmann::json(statuses->words) : nlohmann::json()}};
  if (!unit.link.empty()) texts["link"] = unit.link;
  std::string message = texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  message.pop_back();  // the closing brace: the numbers follow, written as the file holds them
  message += ",\"currents\":";
  message += statuses && statuses->currents ? json_numbers(statuses->currents->data(), 3) : "null";
  message += ",\"values\":" + json_numbers(values, 3);
  return message + "}";
}

namespace {

// "<topic>/<unit>/…" on the one link of connection_settings, "<topic>/<link>/<unit>/…" on a link of `links`.
void name_json_topics(mqtt_publisher& publisher) {
  const std::string module_topic =
      publisher.unit.link.empty() ? fmt::format("{}/{}", publisher.settings.topic, publisher.unit.id)
                                  : fmt::format("{}/{}/{}", publisher.settings.topic, publisher.unit.link, publisher.unit.id);
  publisher.record_topic = module_topic + "/record";
  publisher.status_topic = module_topic + "/status";
  publisher.latest_topic = module_topic + "/latest";
}

// The module's status topic says "offline", retained, when the connection dies.
client_ptr make_json_client(mqtt_connection& connection) {
  return make_connection_client(connection, {connection.served.front()->status_topic, "offline", true});
}

// The broker may have lost the retained status, or published the last will: the newest status goes
// first, unless one waits to be published anyway.
void json_connected(mqtt_connection& connection) {
  for (mqtt_publisher* publisher : connection.served) {
    const mutex_lock lock(publisher->mutex);
    const bool status_waiting = std::any_of(publisher->retained.begin(), publisher->retained.end(),
                                            [](const retained_message& each) { return !each.record; });
    if (!publisher->status.empty() && !status_waiting) publisher->retained.push_front({publisher->status, std::nullopt});
  }
}

std::vector<outgoing> nothing_due(mqtt_connection&) {
  return {};
}

// A module whose records go only as history says no status of its own: it records no more.
std::optional<outgoing> json_status(mqtt_connection&, const mqtt_publisher& publisher, const std::string& status,
                                    const device_description&) {
  if (status == history_status) return std::nullopt;
  return outgoing{publisher.status_topic, status, true};
}

outgoing json_newest(mqtt_connection&, const mqtt_publisher& publisher, const written_record& record) {
  return {publisher.latest_topic,
          record_message(record.titles, record.fields, record.statuses, publisher.unit, record.file, record.number),
          true};
}

outgoing json_record(mqtt_connection&, const mqtt_publisher& publisher, const record_to_send& record) {
  const read_back_line& line = *record.line;
  return {publisher.record_topic,
          record_message(*record.titles, line.fields, line.statuses, publisher.unit, *record.file, line.number),
          false};
}

bool always(const mqtt_connection&, const mqtt_publisher&) {
  return true;
}

bool never(const std::string&) {
  return false;
}

void ignore_message(mqtt_connection&, const mosquitto_message&) {}

std::optional<outgoing> no_farewell(mqtt_connection&) {
  return std::nullopt;
}

}  // namespace

const payload_format json_format{
    .name_topics = name_json_topics,
    .fresh_client_per_connection = false,
    .newest_apart = true,
    .make_client = make_json_client,
    .connected = json_connected,
    .due = nothing_due,
    .status = json_status,
    .newest = json_newest,
    .record = json_record,
    .records_may_go = always,
    .status_follows_records = never,
    .received = ignore_message,
    .farewell = no_farewell,
    .make_state = nullptr,
};

const payload_format& format_of(const mqtt_settings& settings) {
  return settings.payload == mqtt_settings::payload_kind::sparkplug_b ? sparkplug_format : json_format;
}
