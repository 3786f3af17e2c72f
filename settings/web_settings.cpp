// The section web_settings of config.json as plain values, checked as the page's server will use
// them: the address it listens on, and who may look (a login only over TLS).
#include <fmt/core.h>

#include <charconv>

#include "settings/lookup.h"
#include "text/text.h"

namespace {

constexpr std::string_view section = "web_settings";
constexpr std::string_view listen_key = "web_settings/listen";

[[noreturn]] void fail_listen(std::string_view listen) {
  fail_setting(listen_key, fmt::format("должно быть вида адрес:порт, например \"127.0.0.1:8470\" или \"[::1]:8470\", "
                                       "указано {}",
                                       quote_value(listen)));
}

// A decimal number from `low` to `high`, all of `text`.
std::optional<int> number_in(std::string_view text, int low, int high) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || text.size() > 5 || error != std::errc() || end != text.data() + text.size() || number < low ||
      number > high) {
    return std::nullopt;
  }
  return number;
}

// Four numbers 0..255 with dots between; whether the first is 127 (this computer's own).
std::optional<bool> ipv4_loopback(std::string_view address) {
  int first = -1;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? address.find('.') : address.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<int> number = number_in(address.substr(0, dot), 0, 255);
    if (!number || (dot > 1 && address[0] == '0')) return std::nullopt;
    if (part == 0) first = *number;
    address.remove_prefix(std::min(dot + 1, address.size()));
    if (part < 3 && address.empty()) return std::nullopt;
  }
  return first == 127;
}

// Hexadecimal groups with colons ("::1", "::", "fe80::1"); the listening itself refuses what is
// not an address. Whether it is ::1.
std::optional<bool> ipv6_loopback(std::string_view address) {
  if (address.empty() || address.size() > 39) return std::nullopt;
  for (const char c : address) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':') return std::nullopt;
  }
  if (address.find(':') == std::string_view::npos) return std::nullopt;
  return address == "::1";
}

// "127.0.0.1:8470" or "[::1]:8470" into the settings.
void read_listen(std::string_view listen, web_settings& settings) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) fail_listen(listen);
  const std::optional<int> port = number_in(listen.substr(colon + 1), 1, 65535);
  std::string_view address = listen.substr(0, colon);
  std::optional<bool> loopback;
  if (address.starts_with('[') && address.ends_with(']')) {
    address = address.substr(1, address.size() - 2);
    loopback = ipv6_loopback(address);
  } else {
    loopback = ipv4_loopback(address);
  }
  if (!port || !loopback) fail_listen(listen);
  settings.address = std::string(address);
  settings.port = *port;
  settings.loopback = *loopback;
}

// A certificate or key file that TLS could not use is refused at the start, naming its key.
std::optional<std::string> pem_file(const nlohmann::json& config, std::string_view key, const pem_kind& kind) {
  std::optional<std::string> file = optional_string(config, section, key);
  if (!file) return std::nullopt;
  const std::string path = fmt::format("{}/{}", section, key);
  if (file->empty()) fail_setting(path, fmt::format("пусто; укажите файл ({}, PEM) или уберите ключ", kind.what));
  const std::string problem = pem_file_problem(*file, kind);
  if (!problem.empty()) fail_setting(path, fmt::format("{}: {}", problem, quote_value(*file)));
  return file;
}

}  // namespace

std::optional<web_settings> read_web_settings(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains(std::string(section))) return std::nullopt;
  lookup_object(config, section);
  web_settings settings;
  read_listen(lookup_string(config, listen_key), settings);
  settings.cert_file = pem_file(config, "cert_file", pem_certificate);
  settings.key_file = pem_file(config, "key_file", pem_private_key);
  if (settings.cert_file.has_value() != settings.key_file.has_value()) {
    fail_setting(settings.cert_file ? "web_settings/key_file" : "web_settings/cert_file",
                 "для TLS нужны оба файла: web_settings/cert_file (сертификат) и web_settings/key_file (ключ)");
  }
  settings.username = optional_string(config, section, "username");
  const nlohmann::json& web = config[std::string(section)];
  if (web.contains("password")) {
    // Its value is never shown, also when it is not a text.
    if (!web["password"].is_string()) fail_setting("web_settings/password", "должно быть текстом в кавычках");
    settings.password = web["password"].get<std::string>();
  }
  if (settings.username.has_value() != settings.password.has_value()) {
    fail_setting(settings.username ? "web_settings/password" : "web_settings/username",
                 "имя и пароль указываются вместе: web_settings/username и web_settings/password");
  }
  if (settings.username && settings.username->empty()) fail_setting("web_settings/username", "пусто");
  if (settings.password && !settings.cert_file) {
    fail_setting("web_settings/password",
                 "пароль передаётся только по TLS: укажите web_settings/cert_file и web_settings/key_file");
  }
  return settings;
}
