// Reading config.json as a JSON document and looking up typed values by key path: the settings
// room's own tools, with which it builds the plain values of settings.h. Every failure is a
// settings_error with a Russian text naming the file or the key path, the problem and what is
// allowed.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "settings/settings.h"

// Opens and parses "config.json" in the working directory, as read_configuration says.
nlohmann::json read_config();

// Parses `text` as the configuration document; throws as read_config does for its content.
nlohmann::json parse_config(std::string_view text);

// Look-ups of a slash-separated key path such as "connection_settings/tcp_settings/port".
// Each throws "config.json: PATH: ..." naming the whole path and what is expected there.
const nlohmann::json& lookup_object(const nlohmann::json& doc, std::string_view path);
std::string lookup_string(const nlohmann::json& doc, std::string_view path);
// A JSON integer (not a boolean, not a number with a fraction) from `low` to `high`.
long long lookup_integer(const nlohmann::json& doc, std::string_view path, long long low, long long high);
// A JSON integer from 0 to 65535, the content of one 16-bit register.
std::uint16_t lookup_register_value(const nlohmann::json& doc, std::string_view path);
// Any JSON number (integer, fraction or exponent), as a double; booleans and strings are refused.
double lookup_number(const nlohmann::json& doc, std::string_view path);
// Whether there is a value at `path` (what the look-ups would not call missing).
bool has_value(const nlohmann::json& doc, std::string_view path);
// The problem a look-up names for a `path` with no value: "config.json: PATH: нет такого ключа".
std::string missing_key_problem(std::string_view path);
// Throws "config.json: PATH: <problem>", for checks made on a looked-up value.
[[noreturn]] void fail_setting(std::string_view path, std::string_view problem);

// The text at "SECTION/KEY", or nullopt when the section has no such key; throws naming the key
// when it is not a text.
std::optional<std::string> optional_string(const nlohmann::json& config, std::string_view section,
                                           std::string_view key);

// What a PEM file holds: its name in a message, the text its content must hold, that text as said.
struct pem_kind {
  std::string_view what;
  std::string_view marker;
  std::string_view shown;
};
inline constexpr pem_kind pem_certificate{"сертификат", "-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----"};
// Any kind of private key: "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", ….
inline constexpr pem_kind pem_private_key{"закрытый ключ", " PRIVATE KEY-----", "-----BEGIN … PRIVATE KEY-----"};
// What keeps `file` from being a readable regular PEM file of `kind`, in Russian; or empty.
std::string pem_file_problem(const std::string& file, const pem_kind& kind);
// Whether the PEM private key in `file` is locked by a pass phrase (PKCS #8 "ENCRYPTED PRIVATE KEY",
// or a traditional key with "Proc-Type: 4,ENCRYPTED").
bool pem_key_is_encrypted(const std::string& file);

// The section mqtt_settings, or nullopt when there is none; throws naming the key.
std::optional<mqtt_settings> read_mqtt_settings(const nlohmann::json& config);

// The section web_settings, or nullopt when there is none; throws naming the key.
std::optional<web_settings> read_web_settings(const nlohmann::json& config);

// The connection sections under `connection` ("connection_settings", or a link's "links/<name>"):
// its tcp_settings and its rtu_settings; each throws naming the key.
tcp_settings read_tcp(const nlohmann::json& config, const std::string& connection);
rtu_settings read_rtu(const nlohmann::json& config, const std::string& connection);

// The modules section at `path` ("modules", "links/<name>/modules"), each key a module id, each
// module's own sections read (a problem stays with its module); throws when it is not a section
// or a key is not a module id.
std::map<int, setting<module_sections>> read_modules(const nlohmann::json& config, std::string_view path);

// The section `links`, checked whole; empty when there is none. Throws naming the key.
std::map<std::string, link_settings> read_links(const nlohmann::json& config);
