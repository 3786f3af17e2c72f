// Reading config.json, the program's only configuration, and typed look-ups by key path.
// The file is parsed afresh on every read and never cached, so edits take effect at the next read.
// Every failure is a settings_error with a Russian text naming the file or the key path, the
// problem and what is allowed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A problem of config.json itself (missing, not JSON, a key missing or not allowed): a person can
// mend it, and a recording that keeps going waits for that.
struct settings_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest config.json read; anything bigger is not a settings file.
inline constexpr std::size_t max_config_size = 1 << 20;

// Opens and parses "config.json" in the working directory: a regular file of at most
// max_config_size bytes, UTF-8 (a UTF-8 byte-order mark is allowed). Throws when it is missing,
// unreadable, of another kind or size, in another encoding, or not JSON (with line and column).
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
// Refuses a key of the section `modules` that is not a module id (1..247 in plain digits: not
// "02", " 2" or "2.0"), naming it.
void check_module_keys(const nlohmann::json& config);
// The key path of the section `section` ("current_sensors", "holding_configuration") for the
// module `unit`: "modules/<unit>/<section>" when config.json's `modules` has that section for it,
// else the top-level "<section>"; without a unit (the dialogue), always the top-level one. Throws
// when `modules`, the module's entry in it or its section there is not a section, or a key of
// `modules` is not a module id.
std::string section_path(const nlohmann::json& config, std::optional<int> unit, std::string_view section);
// Throws "config.json: PATH: <problem>", for checks that the caller makes on a looked-up value.
[[noreturn]] void fail_setting(std::string_view path, std::string_view problem);
