// Reading config.json, the program's only configuration, and typed look-ups by key path.
// The file is parsed afresh on every read and never cached, so edits take effect at the next read.
// Every failure is a std::runtime_error whose text names the file or the key path and the problem.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Opens and parses "config.json" in the working directory; throws when it is missing, unreadable or not JSON.
nlohmann::json read_config();

// Parses `text` as the configuration document; throws when it is not JSON.
nlohmann::json parse_config(std::string_view text);

// Look-ups of a slash-separated key path such as "connection_settings/tcp_settings/port".
// Each throws "config.json: PATH: missing" or "config.json: PATH: expected ..." naming the whole path.
const nlohmann::json& lookup_object(const nlohmann::json& doc, std::string_view path);
std::string lookup_string(const nlohmann::json& doc, std::string_view path);
// A JSON integer (not a boolean, not a number with a fraction) that fits in an int.
int lookup_integer(const nlohmann::json& doc, std::string_view path);
// A JSON integer from 0 to 65535, the content of one 16-bit register.
std::uint16_t lookup_register_value(const nlohmann::json& doc, std::string_view path);
// Any JSON number (integer, fraction or exponent), as a double; booleans and strings are refused.
double lookup_number(const nlohmann::json& doc, std::string_view path);
