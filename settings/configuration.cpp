// config.json into the plain values of settings.h: each part read with the look-ups of lookup.h in
// the order the parts' users look them up, so that each part's problem is the first key that
// keeps it from being used, named as before.
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "platform/platform.h"
#include "settings/lookup.h"
#include "text/text.h"

namespace {

constexpr std::string_view connection_key = "connection_settings";
constexpr std::string_view sensors_key = "current_sensors";
constexpr std::string_view holding_key = "holding_configuration";
constexpr std::string_view modules_key = "modules";

// Holding registers 0..5 in write order.
constexpr std::array<std::string_view, 6> holding_keys = {
    "ch1_update_period_ms", "ch2_update_period_ms", "ch3_update_period_ms",
    "ch1_average_range",    "ch2_average_range",    "ch3_average_range",
};

// A section that may be left out, and the key a look-up names when it is: holding_configuration
// and ".../ch1_update_period_ms", say.
struct needed_section {
  std::string section;
  std::string first_key;
};

// The value `read` gives, or the problem it throws. A section of `needed` that is not there is
// that problem at once: a section left out (the holding values, the other protocol's settings) is
// common, and costs no exception in every cycle's reading.
template <typename T, typename Read>
setting<T> read_part(const nlohmann::json& config, const std::vector<needed_section>& needed, Read read) {
  // Checked in the order listed, so an outer section must come before the one inside it: without
  // connection_settings the problem names "connection_settings", and with it but without its
  // tcp_settings the problem names "connection_settings/tcp_settings/ipv4_address".
  for (const needed_section& each : needed) {
    if (!has_value(config, each.section)) return {std::nullopt, missing_key_problem(each.first_key)};
  }
  try {
    return {read(), {}};
  } catch (const settings_error& e) {
    // Just settings_error becomes a stored problem; an exception of another type passes through to
    // the caller.
    return {std::nullopt, e.what()};
  }
}

// A decimal number 0..255 with no sign, blank or leading zero.
bool is_octet(std::string_view text) {
  // The limit of three characters also keeps `value` at 999 or less, so the sum below cannot
  // overflow. "0" passes, "00" and "010" do not.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// Exactly four octets joined by dots, as in 192.168.0.10: no short forms, no octal.
bool is_dotted_ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    // A dot must be missing in the fourth part and in no other: "1.2.3" fails at its third part,
    // "1.2.3.4.5" at its fourth, where "4.5" still holds a dot. "1.2.3." reaches the fourth part
    // with empty text, which is_octet refuses.
    if ((dot == std::string_view::npos) != (part == 3) || !is_octet(text.substr(0, dot))) return false;
    // The last part has no dot, and npos + 1 would wrap to 0, so what is left is removed by its
    // size.
    text.remove_prefix(part == 3 ? text.size() : dot + 1);
  }
  return true;
}

// Channels count from 1 here, as in "current_sensors/sensor1"; the arrays filled from these paths
// count from 0.
std::string sensor_path(std::string_view section, int channel) {
  return fmt::format("{}/sensor{}", section, channel);
}

// The first look-up that throws ends the reading, so one bad name leaves all three channels
// without names.
std::array<sensor_name, 3> read_names(const nlohmann::json& config, std::string_view section) {
  std::array<sensor_name, 3> names;
  for (int channel = 1; channel <= 3; ++channel) {
    const std::string sensor = sensor_path(section, channel);
    names[channel - 1] = {lookup_string(config, sensor + "/value"), lookup_string(config, sensor + "/units")};
  }
  return names;
}

std::array<sensor_range, 3> read_ranges(const nlohmann::json& config, std::string_view section) {
  std::array<sensor_range, 3> ranges;
  for (int channel = 1; channel <= 3; ++channel) {
    const std::string sensor = sensor_path(section, channel);
    const auto number = [&](std::string_view key) { return lookup_number(config, sensor + "/" + std::string(key)); };
    // Braces evaluate left to right, so min_current_ma is looked up first. The first_key that
    // read_sensors gives for a missing section has to stay the key read first here.
    const sensor_range range{number("min_current_ma"), number("max_current_ma"), number("min_range"),
                             number("max_range")};
    // Exact equality is what is refused, since it leaves a current span of zero; 4 and 20 pass,
    // and so do 20 and 4.
    if (range.current_max == range.current_min) {
      fail_setting(sensor, "min_current_ma равно max_current_ma, диапазон тока нулевой");
    }
    ranges[channel - 1] = range;
  }
  return ranges;
}

// Names and ranges are two separate settings, so a bad range still leaves the names usable.
// Settings errors end up inside the two parts, not thrown from here.
sensors read_sensors(const nlohmann::json& config, const std::string& section) {
  return {section,
          read_part<std::array<sensor_name, 3>>(config, {{section, sensor_path(section, 1) + "/value"}},
                                                [&] { return read_names(config, section); }),
          read_part<std::array<sensor_range, 3>>(config, {{section, sensor_path(section, 1) + "/min_current_ma"}},
                                                 [&] { return read_ranges(config, section); })};
}

// Each register has its own setting: one bad value leaves the other five readable. The index in
// `holding` is the register number, so the order of holding_keys matters.
holding_values read_holding(const nlohmann::json& config, const std::string& section) {
  holding_values holding;
  for (std::size_t i = 0; i < holding_keys.size(); ++i) {
    const std::string path = section + "/" + std::string(holding_keys[i]);
    holding[i] =
        read_part<std::uint16_t>(config, {{section, path}}, [&] { return lookup_register_value(config, path); });
  }
  return holding;
}

// The sections of the module entry at `path` (an object).
module_sections read_module_sections(const nlohmann::json& config, const std::string& path) {
  module_sections own;
  const nlohmann::json& entry = lookup_object(config, path);
  // A key that is present counts as the module's own section even when its content is bad. An
  // absent one leaves the optional empty, which own_or_top later takes as "use the top-level
  // section".
  if (entry.contains(std::string(sensors_key))) {
    const std::string section = path + "/" + std::string(sensors_key);
    // No needed sections are passed, as the key has just been found. The lookup_object inside is
    // called for its check alone, so that a section of the wrong kind becomes one problem of the
    // whole section.
    own.sensor_section = read_part<sensors>(config, {}, [&] {
      lookup_object(config, section);
      return read_sensors(config, section);
    });
  }
  if (entry.contains(std::string(holding_key))) {
    const std::string section = path + "/" + std::string(holding_key);
    own.holding = read_part<holding_values>(config, {}, [&] {
      lookup_object(config, section);
      return read_holding(config, section);
    });
  }
  return own;
}

// Every part is read whatever became of the others, and a settings_error in one is stored with
// that part. Whether it matters is decided by whoever uses the part.
configuration configuration_of(const nlohmann::json& config) {
  configuration read;
  const std::string connection(connection_key);
  read.tcp = read_part<tcp_settings>(
      config, {{connection, connection}, {connection + "/tcp_settings", connection + "/tcp_settings/ipv4_address"}},
      [&] { return read_tcp(config, connection); });
  read.rtu = read_part<rtu_settings>(
      config, {{connection, connection}, {connection + "/rtu_settings", connection + "/rtu_settings/serial_port"}},
      [&] { return read_rtu(config, connection); });
  // The outer setting has a value even when the section is missing; the problem then sits in its
  // parts, at "current_sensors/sensor1/value" for the names and
  // "current_sensors/sensor1/min_current_ma" for the ranges.
  read.top_sensors = {read_sensors(config, std::string(sensors_key)), {}};
  read.top_holding = {read_holding(config, std::string(holding_key)), {}};
  if (config.is_object() && config.contains(std::string(modules_key))) {
    try {
      read.modules = read_modules(config, modules_key);
    } catch (const settings_error& e) {
      // `modules` stays empty here just as when the section is absent, so modules_problem must be
      // tested before a module is looked up in it.
      read.modules_problem = e.what();
    }
  }
  read.links = read_part<std::map<std::string, link_settings>>(config, {}, [&] { return read_links(config); });
  // Two levels of optional: an empty outer value means a problem, while an empty inner one is a
  // successful reading that gave no settings.
  read.mqtt = read_part<std::optional<mqtt_settings>>(config, {}, [&] { return read_mqtt_settings(config); });
  read.web = read_part<std::optional<web_settings>>(config, {}, [&] { return read_web_settings(config); });
  return read;
}

// The section `own` of a module where it has it, else `top`.
template <typename T>
setting<T> own_or_top(const std::optional<setting<T>>& own, const setting<T>& top) {
  // An own section that holds a problem still wins over `top`, so a mistake in it is reported
  // rather than hidden by the shared values.
  return own ? *own : top;
}

}  // namespace

// The address is judged before the port, so when both are bad the problem names the address.
tcp_settings read_tcp(const nlohmann::json& config, const std::string& connection) {
  lookup_object(config, connection);
  const std::string address_key = connection + "/tcp_settings/ipv4_address";
  tcp_settings tcp;
  tcp.address = lookup_string(config, address_key);
  if (!is_dotted_ipv4(tcp.address)) {
    fail_setting(address_key,
                 "должно быть IPv4-адресом из четырёх чисел от 0 до 255 через точку, без ведущих нулей, например "
                 "\"192.168.0.10\", указано " +
                     quote_value(tcp.address));
  }
  tcp.port = static_cast<int>(lookup_integer(config, connection + "/tcp_settings/port", 1, 65535));
  return tcp;
}

rtu_settings read_rtu(const nlohmann::json& config, const std::string& connection) {
  lookup_object(config, connection);
  const std::string port_key = connection + "/rtu_settings/serial_port";
  const std::string rate_key = connection + "/rtu_settings/baud_rate";
  rtu_settings rtu;
  rtu.serial_port = lookup_string(config, port_key);
  if (rtu.serial_port.empty()) {
    fail_setting(port_key, "должно быть именем порта, например \"COM3\" или \"/dev/ttyUSB0\"");
  }
  // The whole range of int is let through so that a rate such as 12345 reaches the check below,
  // whose message lists the supported rates.
  rtu.baud_rate = static_cast<int>(
      lookup_integer(config, rate_key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const std::span<const int> rates = supported_baud_rates();
  if (std::find(rates.begin(), rates.end(), rtu.baud_rate) == rates.end()) {
    fail_setting(rate_key, fmt::format("скорость {} бод не поддерживается; допустимо: {}", rtu.baud_rate,
                                       fmt::join(rates, ", ")));
  }
  return rtu;
}

// Whether `key` is a module id as the section `modules` takes it: 1..247 in plain digits.
bool is_module_key(std::string_view key) {
  // Refusing a leading zero gives each id one spelling: "2" and "02" cannot both be keys and
  // compete for the same map entry.
  if (key.empty() || key.size() > 3 || key[0] == '0') return false;
  int id = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + (c - '0');
  }
  return id >= KALMENO_UNIT_ID_MIN && id <= KALMENO_UNIT_ID_MAX;
}

// A key that is not an id throws and fails the whole section, before any entry is read. A bad
// entry under a good key spoils that module alone.
std::map<int, setting<module_sections>> read_modules(const nlohmann::json& config, std::string_view path) {
  const nlohmann::json& section = lookup_object(config, path);
  for (const auto& [key, entry] : section.items()) {
    if (is_module_key(key)) continue;
    fail_setting(path, fmt::format("ключ {} — не Modbus ID: ключами раздела служат номера модулей от {} до {}, "
                                   "записанные цифрами без нулей впереди, например \"2\"",
                                   quote_value(key), KALMENO_UNIT_ID_MIN, KALMENO_UNIT_ID_MAX));
  }
  std::map<int, setting<module_sections>> modules;
  for (const auto& [key, entry] : section.items()) {
    const std::string module_path = fmt::format("{}/{}", path, key);
    // std::stoi cannot fail here, as the loop above has passed each key as one to three digits.
    // The map then orders by number, 2 before 10.
    modules[std::stoi(key)] =
        read_part<module_sections>(config, {}, [&] { return read_module_sections(config, module_path); });
  }
  return modules;
}

// Failures of read_config itself are thrown from here, not stored in a part.
configuration read_configuration() {
  return configuration_of(read_config());
}

configuration parse_configuration(std::string_view text) {
  return configuration_of(parse_config(text));
}

// Finds the settings in force for one module. A problem on the way to its entry is returned in
// both sections, not thrown.
module_settings settings_of(const configuration& config, const module& unit) {
  const module_settings top{config.top_sensors, config.top_holding};
  if (!unit.own_sections) return top;
  const auto problem = [](const std::string& why) { return module_settings{{{}, why}, {{}, why}}; };
  const std::map<int, setting<module_sections>>* modules = &config.modules;
  if (!unit.link.empty()) {
    if (!config.links.value) return problem(config.links.problem);
    const auto link = config.links.value->find(unit.link);
    // An unknown link is a problem, whereas an id without an entry falls back to the top-level
    // sections below.
    if (link == config.links.value->end()) return problem(fmt::format("config.json: links: нет связи {}", unit.link));
    // A linked module is looked up among its own link's modules, so the same id may stand for
    // different modules on different links.
    modules = &link->second.modules;
  } else if (!config.modules_problem.empty()) {
    return problem(config.modules_problem);
  }
  const auto found = modules->find(unit.id);
  if (found == modules->end()) return top;
  const setting<module_sections>& entry = found->second;
  if (!entry.value) return problem(entry.problem);
  // Each section falls back by itself: an entry with just current_sensors takes its holding values
  // from the top level.
  return {own_or_top(entry.value->sensor_section, top.sensor_section), own_or_top(entry.value->holding, top.holding)};
}

// Throws at the first problem, in the order of `units`. Without `holding`, problems in the holding
// values are passed over.
void check_module_settings(const configuration& config, const std::vector<module>& units, bool holding) {
  for (const module& unit : units) {
    // These two problems belong to a section shared by many modules, so they are thrown outside
    // the try and get no module prefix. They count even for a unit without own_sections, for which
    // settings_of would return the top-level sections.
    if (unit.link.empty() && !config.modules_problem.empty()) throw settings_error(config.modules_problem);
    if (!unit.link.empty() && !config.links.value) throw settings_error(config.links.problem);
    try {
      const module_settings own = settings_of(config, unit);
      // The values `use` gives for names, ranges and registers are dropped: the calls stand for
      // the settings_error they raise on a part with a problem.
      const sensors& section = use(own.sensor_section);
      use(section.names);
      use(section.ranges);
      if (!holding) continue;
      for (const setting<std::uint16_t>& value : use(own.holding)) use(value);
    } catch (const settings_error& e) {
      throw settings_error(fmt::format("модуль {}: {}", unit.link.empty() ? std::to_string(unit.id) : module_name(unit), e.what()));
    }
  }
}
