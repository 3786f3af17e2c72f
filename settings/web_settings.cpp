// The section web_settings of config.json as plain values, checked as the page's server will use
// them: the address it listens on, and who may look (a login only over TLS).
#include <fmt/core.h>

#include <charconv>

#include "platform/platform.h"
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

// "127.0.0.1:8470" or "[::1]:8470" into the settings.
void read_listen(std::string_view listen, web_settings& settings) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) fail_listen(listen);
  const std::optional<int> port = number_in(listen.substr(colon + 1), 1, 65535);
  std::string_view address = listen.substr(0, colon);
  // An IPv6 address stands in brackets, an IPv4 address without: each judged by what it is, so that
  // any form of this computer's own address is known as one.
  const bool bracketed = address.starts_with('[') && address.ends_with(']');
  if (bracketed) address = address.substr(1, address.size() - 2);
  const std::optional<bool> loopback = loopback_address(std::string(address));
  const bool ipv6 = address.find(':') != std::string_view::npos;
  if (!port || !loopback || bracketed != ipv6) fail_listen(listen);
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
  // The server never asks for a pass phrase (a service has no one to ask): a key locked by one
  // could not be used.
  if (settings.key_file && pem_key_is_encrypted(*settings.key_file)) {
    fail_setting("web_settings/key_file",
                 fmt::format("ключ зашифрован паролем, а программа пароль ключа не спрашивает; укажите ключ без "
                             "шифрования (его даёт openssl pkey -in ключ -out новый_ключ): {}",
                             quote_value(*settings.key_file)));
  }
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
