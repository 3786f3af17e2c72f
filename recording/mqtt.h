// Publishing each record to an MQTT broker as it is taken (libmosquitto), beside the recording
// loop and never in its way: a connection of its own per module, with its own thread; records wait
// in memory, in order and up to a bound, while the broker is away or slow, and go out in order
// once it is back. The results file stays the record of truth.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "record/record.h"

// The section mqtt_settings of config.json.
struct mqtt_settings {
  std::string host;
  int port = 1883;
  bool tls = false;   // mqtts://
  std::string topic;  // the prefix of every topic
  std::optional<std::string> username;
  std::optional<std::string> password;  // never shown, never in a message
  std::optional<std::string> ca_file;   // else the system's certificates, for mqtts://
};

// The section mqtt_settings of `config`, or nullopt when there is none: url ("mqtt://host[:port]",
// "mqtts://host[:port]"; 1883 and 8883 by default), topic (by default "kalmeno/<host name>"),
// username, password, ca_file. Throws settings_error naming the key.
std::optional<mqtt_settings> read_mqtt_settings(const nlohmann::json& config);

// Records that wait for the broker, at most; beyond them the oldest are dropped.
inline constexpr std::size_t mqtt_waiting_bound = 100000;

// One module's connection to the broker: its topics "<topic>/<unit>/record" and
// "<topic>/<unit>/status", its thread, its waiting records.
struct mqtt_publisher;

// At the end of a run: publishes the status "stopped", sends what still waits (while the broker
// is there, a few seconds at most) and disconnects, so that the last will is not sent.
struct publisher_closer {
  void operator()(mqtt_publisher* publisher) const;
};
using publisher_ptr = std::unique_ptr<mqtt_publisher, publisher_closer>;

// Starts publishing for the module `unit`: connects in the background with the last will "offline"
// (retained, on its status topic), and keeps trying, with a growing pause, whenever the broker
// is away. Never blocks on the broker.
publisher_ptr start_publisher(const mqtt_settings& settings, int unit, std::size_t bound = mqtt_waiting_bound);

// Hands the retained status ("recording", "module away", "stopped") to be published.
void publish_status(mqtt_publisher& publisher, std::string_view status);
// Hands one record's message to be published (QoS 1, not retained), after every earlier one.
void publish_record(mqtt_publisher& publisher, std::string message);
// The lines the publisher has for the person since it was last asked (the broker away or back,
// refused, records dropped): one line per change, never a flood.
std::vector<std::string> take_publisher_lines(mqtt_publisher& publisher);
// Records handed but not yet acknowledged by the broker.
std::size_t count_unsent_records(mqtt_publisher& publisher);

// One record as its message: a JSON object with the time (ISO 8601 with its UTC offset), the unit,
// the results file's name, the three column titles, the three currents and the three values as
// the very numbers of the results file (null for a missing one).
std::string record_message(const cycle& reading, int unit, const std::string& file_name, const column_titles& titles);
