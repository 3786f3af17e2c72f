// What the messages are, chosen once per run from mqtt_settings/payload: a table of functions that
// name the topics, make the client with its last will, say what a new connection opens with, and
// turn a status or a record into its message. The sender, the queue, the marks and the retries
// only call through it: the logger's JSON and Sparkplug B are its two entries. Inside mqtt/ only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "mqtt/client.h"
#include "mqtt/mqtt.h"
#include "results/reader.h"

struct mqtt_connection;

// A message to hand to the library.
struct outgoing {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// A record read back from its results file, to be published.
struct record_to_send {
  const column_titles* titles = nullptr;
  const read_back_line* line = nullptr;
  const std::string* file = nullptr;
  bool late = false;  // written before the present connection came up: it goes out as history
};

struct payload_format {
  // Each module's topics, from its publisher's settings and unit.
  void (*name_topics)(mqtt_publisher& publisher);
  // Every connection on a client of its own, made just before it (with its last will), and the
  // records in flight read again from the files after each one: for a payload that numbers its
  // messages per connection. Else one client serves every connection and the library sends again
  // what the broker left unacknowledged.
  bool fresh_client_per_connection;
  // The newest record is also published apart from the queue, at once (retained).
  bool newest_apart;
  // The client of the next connection, its last will set.
  client_ptr (*make_client)(mqtt_connection& connection);
  // The broker accepted a connection: in the library's callback, on the sender thread.
  void (*connected)(mqtt_connection& connection);
  // The messages that go before any other now (a new connection's or a rebirth's); taken once.
  std::vector<outgoing> (*due)(mqtt_connection& connection);
  // A module's status as its message, or nullopt when it has none; `device` is its recording's.
  std::optional<outgoing> (*status)(mqtt_connection& connection, const mqtt_publisher& publisher,
                                    const std::string& status, const device_description& device);
  // The newest record as its message apart from the queue.
  outgoing (*newest)(mqtt_connection& connection, const mqtt_publisher& publisher, const written_record& record);
  // A record read back as its message.
  outgoing (*record)(mqtt_connection& connection, const mqtt_publisher& publisher, const record_to_send& record);
  // Whether `publisher`'s records may go now (a primary host may hold them, or the module's birth).
  bool (*records_may_go)(const mqtt_connection& connection, const mqtt_publisher& publisher);
  // Whether the status waits until the records written before it went (a module's death).
  bool (*status_follows_records)(const std::string& status);
  // A message from the broker on a subscribed topic.
  void (*received)(mqtt_connection& connection, const mosquitto_message& message);
  // What an orderly end says before it disconnects, or nullopt.
  std::optional<outgoing> (*farewell)(mqtt_connection& connection);
  // The format's own state of a connection (its session), made with the connection; or none.
  std::shared_ptr<void> (*make_state)();
};

// The logger's JSON messages, and Sparkplug B's.
extern const payload_format json_format;
extern const payload_format sparkplug_format;
const payload_format& format_of(const mqtt_settings& settings);

