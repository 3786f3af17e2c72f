// config.json, the program's only configuration, read in one go into plain typed values: the
// link, the sensors and holding values of the top level and of each module, the MQTT section. Each
// part holds its value or the problem that kept it from being read ("config.json: PATH: why"),
// and whoever needs a part says its problem when, and only when, it needs it: a recording that
// does not update the holding registers never stumbles over them. The file is read afresh on
// every call, so edits take effect at the next reading.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

// A problem of config.json itself (missing, not JSON, a key missing or not allowed): a person can
// mend it, and a recording that keeps going waits for that.
struct settings_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// config.json that cannot be opened now because the system is short of file handles (too many open
// files): a shortage that passes, not a problem of the file.
struct settings_unavailable : settings_error {
  using settings_error::settings_error;
};

// A part of config.json: its value, or why it has none.
template <typename T>
struct setting {
  std::optional<T> value;
  std::string problem;  // "config.json: PATH: why", when there is no value
};

// The value of `part`; throws settings_error with its problem when it has none.
template <typename T>
const T& use(const setting<T>& part) {
  if (!part.value) throw settings_error(part.problem);
  return *part.value;
}

struct tcp_settings {
  std::string address;  // dotted IPv4
  int port = 502;
};

struct rtu_settings {
  std::string serial_port;
  int baud_rate = 9600;  // one the port really takes
};

// What one sensor measures, for its column title: "Ch1: <value>, <units>".
struct sensor_name {
  std::string value;
  std::string units;
};

// One sensor's current range (mA) and the measuring range it maps onto.
struct sensor_range {
  double current_min = 4;
  double current_max = 20;
  double min_value = 0;
  double max_value = 100;
};

// The three sensors of a section ("current_sensors", or "modules/2/current_sensors").
struct sensors {
  std::string path;
  setting<std::array<sensor_name, 3>> names;
  setting<std::array<sensor_range, 3>> ranges;  // all three, each span not zero
};

// Holding registers 0..5 in write order: each value, or why it cannot be written.
using holding_values = std::array<setting<std::uint16_t>, 6>;

// The settings of one module: its own sections where config.json's `modules` has them, else the
// top-level ones.
struct module_settings {
  setting<sensors> sensor_section;
  setting<holding_values> holding;
};

// The section mqtt_settings.
struct mqtt_settings {
  std::string host;  // a host name or an IPv4 address
  int port = 1883;
  bool tls = false;   // mqtts://
  std::string topic;  // the beginning of every topic
  std::optional<std::string> username;
  std::optional<std::string> password;  // never shown, never in a message
  std::optional<std::string> ca_file;   // a readable PEM certificate; else the system's, for mqtts://
  // What the messages are: the logger's own JSON, or Sparkplug B for a plant's SCADA, where the
  // logger is the edge node `edge_node_id` of the group `group_id` and, with `primary_host_id`,
  // sends records only while that host says it is online.
  enum class payload_kind { json, sparkplug_b };
  payload_kind payload = payload_kind::json;
  std::string group_id;
  std::string edge_node_id;
  std::optional<std::string> primary_host_id;
};

// The section web_settings: the page of the running recording and its /metrics.
struct web_settings {
  std::string address;  // an IPv4 address, or an IPv6 one without its brackets
  int port = 8470;
  bool loopback = true;  // the address is this computer's own (127.0.0.0/8, ::1): no other can reach it
  std::optional<std::string> username;
  std::optional<std::string> password;  // never shown; only with TLS
  std::optional<std::string> cert_file;  // PEM; with key_file the page is served over TLS
  std::optional<std::string> key_file;
};

// A module's own sections in `modules/<id>`; a section it does not have is the top level's.
struct module_sections {
  std::optional<setting<sensors>> sensor_section;
  std::optional<setting<holding_values>> holding;
};

// One link of the section `links`: its connection (exactly one of tcp and rtu), its modules with
// their own sections, and its own period when it sets one.
struct link_settings {
  std::optional<tcp_settings> tcp;
  std::optional<rtu_settings> rtu;
  std::map<int, setting<module_sections>> modules;
  std::optional<int> period_seconds;
};

// How many links one run records, and how many modules one link has.
inline constexpr std::size_t links_max = 64;
inline constexpr std::size_t link_modules_max = KALMENO_UNITS_MAX;

struct configuration {
  setting<tcp_settings> tcp;
  setting<rtu_settings> rtu;
  setting<sensors> top_sensors;
  setting<holding_values> top_holding;
  std::string modules_problem;  // `modules` not a section, or a key that is not a module id
  std::map<int, setting<module_sections>> modules;
  // The section `links` by name (empty without one), each link checked whole, no two on one serial
  // port or one address and port.
  setting<std::map<std::string, link_settings>> links;
  setting<std::optional<mqtt_settings>> mqtt;  // nullopt: no mqtt_settings
  setting<std::optional<web_settings>> web;    // nullopt: no web_settings
};

// The largest config.json read; anything bigger is not a settings file.
inline constexpr std::size_t max_config_size = 1 << 20;

// Reads "config.json" in the working directory: a regular file of at most max_config_size bytes,
// UTF-8 (a UTF-8 byte-order mark is allowed), one JSON document. Throws settings_error when it is
// missing, unreadable, of another kind or size, in another encoding, or not JSON (with line and
// column); every problem within the document stays with its part.
configuration read_configuration();

// The configuration in `text`, as read_configuration gives it; throws as it does for the content.
configuration parse_configuration(std::string_view text);

// The settings of `unit`: its own sections where it has them, else the top level's. Without
// own sections (the dialogue) always the top level's. Never throws: a `modules` that cannot be
// read is the problem of both parts.
module_settings settings_of(const configuration& config, const module& unit);

// Checks, before anything is opened, what a recording of the modules `units` will need: each
// one's sensors' names and ranges, and with `holding` its holding values. Throws settings_error
// naming the module ("модуль 2: config.json: modules/2/current_sensors/…").
void check_module_settings(const configuration& config, const std::vector<module>& units, bool holding);

// The links of `config` a run records: every one when `names` is empty, else those named; by name. Throws settings_error when `links` cannot be used, has no link, or does
// not have a link named.
std::vector<std::pair<std::string, link_settings>> chosen_links(const configuration& config,
                                                                const std::vector<std::string>& names);

// `config` as the link `name` sees it: its connection in place of connection_settings. Throws
// settings_error as chosen_links does.
configuration as_seen_by_link(const configuration& config, const std::string& name);

// Whether `name` may name a link: 1 to 32 of the letters A-Z and a-z, digits, "_" and "-".
bool is_link_name(std::string_view name);
