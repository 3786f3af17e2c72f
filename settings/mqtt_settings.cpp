// The section mqtt_settings of config.json as plain values, checked as the broker and TLS will
// use them, so that a problem is found at the start and named by its key.
#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "platform/platform.h"
#include "settings/lookup.h"
#include "text/text.h"

namespace {

constexpr std::string_view url_key = "mqtt_settings/url";
constexpr std::string_view topic_key = "mqtt_settings/topic";
constexpr std::string_view ca_file_key = "mqtt_settings/ca_file";
// The longest part a module adds to the topic: "/247/record", "/247/status".
constexpr std::size_t longest_topic_suffix = 11;
// MQTT's limit for a whole topic, in bytes.
constexpr std::size_t topic_limit = 65535;

[[noreturn]] void fail_url(const std::string& url) {
  fail_setting(url_key, "должно быть вида mqtt://адрес[:порт] или mqtts://адрес[:порт], указано " + quote_value(url));
}

// A host name or an IPv4 address: letters, digits, '.', '-' and '_'.
bool is_host_text(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// "mqtt://host[:port]" or "mqtts://host[:port]" into the settings. A user part ("user:password@")
// is refused without showing the url, since it may hold a password.
void read_url(const std::string& url, mqtt_settings& settings) {
  if (url.find('@') != std::string::npos) {
    fail_setting(url_key,
                 "имя пользователя и пароль в адресе не указываются (поэтому адрес здесь не показан); укажите их в "
                 "mqtt_settings/username и mqtt_settings/password, а в url оставьте mqtt://адрес[:порт]");
  }
  std::string_view rest = url;
  if (rest.starts_with("mqtts://")) {
    settings.tls = true;
    settings.port = 8883;
    rest.remove_prefix(8);
  } else if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else {
    fail_url(url);
  }
  const std::size_t colon = rest.rfind(':');
  settings.host = std::string(rest.substr(0, colon));
  if (!is_host_text(settings.host)) fail_url(url);
  if (colon == std::string_view::npos) return;
  const std::string_view port = rest.substr(colon + 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), settings.port);
  if (error != std::errc() || end != port.data() + port.size() || settings.port < 1 || settings.port > 65535) {
    fail_url(url);
  }
}

// What keeps `topic` from being the beginning of a topic that the broker takes, or empty.
std::string topic_problem(std::string_view topic) {
  if (topic.empty()) return "пусто";
  if (topic.find_first_of("#+") != std::string_view::npos) return "«#» и «+» в имени темы не допускаются";
  if (topic.ends_with('/')) return "«/» в конце не допускается";
  if (topic.size() + longest_topic_suffix > topic_limit) {
    return fmt::format("слишком длинное: вместе с «/<модуль>/record» больше {} байт", topic_limit);
  }
  for (std::size_t i = 0; i < topic.size();) {
    const std::size_t length = utf8_sequence_length(topic.substr(i));
    if (length == 0) return "текст не в кодировке UTF-8";
    const char32_t point = utf8_code_point(topic.substr(i), length);
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return "управляющие символы не допускаются";
    if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE) {
      return "символы-«несимволы» Юникода (например, U+FDD0, U+FFFF) не допускаются";
    }
    i += length;
  }
  return {};
}

// Reads one of the Sparkplug names: a part of a topic, so without '/', '+' and '#'.
std::string sparkplug_id(const nlohmann::json& config, std::string_view name, std::string fallback) {
  const std::string key = fmt::format("mqtt_settings/{}", name);
  const std::string id = optional_string(config, "mqtt_settings", name).value_or(std::move(fallback));
  std::string problem = topic_problem(id);
  if (problem.empty() && id.find('/') != std::string::npos) problem = "«/» в имени не допускается";
  if (!problem.empty()) {
    fail_setting(key, fmt::format("{}; нужно имя без «/», «+» и «#», например \"цех1\", указано {}", problem,
                                  quote_value(id)));
  }
  return id;
}

// The payload and, for Sparkplug B, the names of the group, the edge node and the primary host.
void read_payload(const nlohmann::json& config, mqtt_settings& settings) {
  const std::string payload = optional_string(config, "mqtt_settings", "payload").value_or("json");
  if (payload == "sparkplug_b") {
    settings.payload = mqtt_settings::payload_kind::sparkplug_b;
  } else if (payload != "json") {
    fail_setting("mqtt_settings/payload",
                 "должно быть \"json\" (сообщения программы) или \"sparkplug_b\" (Sparkplug B), указано " +
                     quote_value(payload));
  }
  for (const std::string_view key : {"group_id", "edge_node_id", "primary_host_id"}) {
    if (settings.payload == mqtt_settings::payload_kind::json && config["mqtt_settings"].contains(key)) {
      fail_setting(fmt::format("mqtt_settings/{}", key), "указан без \"payload\": \"sparkplug_b\"");
    }
  }
  if (settings.payload == mqtt_settings::payload_kind::json) return;
  settings.group_id = sparkplug_id(config, "group_id", "kalmeno");
  settings.edge_node_id = sparkplug_id(config, "edge_node_id", host_name());
  if (config["mqtt_settings"].contains("primary_host_id")) {
    settings.primary_host_id = sparkplug_id(config, "primary_host_id", {});
  }
}

void check_topic(const std::string& topic) {
  const std::string problem = topic_problem(topic);
  if (problem.empty()) return;
  fail_setting(topic_key, fmt::format("{}; нужно начало имени темы, например \"kalmeno/стенд1\", указано {}", problem,
                                      quote_value(topic)));
}

// Refuses a certificate file that TLS could not use (missing, unreadable, a folder, not PEM): found
// at the start, not when the connection fails.
void check_ca_file(const std::string& ca_file) {
  if (ca_file.empty()) fail_setting(ca_file_key, "пусто; укажите файл сертификата центра (PEM) или уберите ключ");
  const std::string problem = pem_file_problem(ca_file, pem_certificate);
  if (!problem.empty()) fail_setting(ca_file_key, fmt::format("{}: {}", problem, quote_value(ca_file)));
}

}  // namespace

std::optional<mqtt_settings> read_mqtt_settings(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains("mqtt_settings")) return std::nullopt;
  lookup_object(config, "mqtt_settings");
  mqtt_settings settings;
  read_url(lookup_string(config, url_key), settings);
  settings.topic = optional_string(config, "mqtt_settings", "topic").value_or("kalmeno/" + host_name());
  check_topic(settings.topic);
  settings.username = optional_string(config, "mqtt_settings", "username");
  if (config["mqtt_settings"].contains("password")) {
    // Its value is never shown, also when it is not a text.
    if (!config["mqtt_settings"]["password"].is_string())
      fail_setting("mqtt_settings/password", "должно быть текстом в кавычках");
    if (!settings.username) {
      fail_setting("mqtt_settings/password", "указан без mqtt_settings/username: пароль передаётся только с именем");
    }
    settings.password = config["mqtt_settings"]["password"].get<std::string>();
  }
  settings.ca_file = optional_string(config, "mqtt_settings", "ca_file");
  if (settings.ca_file) check_ca_file(*settings.ca_file);
  read_payload(config, settings);
  return settings;
}
