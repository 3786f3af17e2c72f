// Reading config.json, the program's only configuration, and typed look-ups by key path.
// The file is parsed afresh on every read and never cached, so edits take effect at the next read.
// Every failure is a std::runtime_error with a Russian text naming the file or the key path, the
// problem and what is allowed. Also the Russian texts for system errors that every module reports,
// and the console-safe form of texts that come from the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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
// Throws "config.json: PATH: <problem>", for checks that the caller makes on a looked-up value.
[[noreturn]] void fail_setting(std::string_view path, std::string_view problem);

// `text` with every control character (C0, DEL, C1), the noncharacters U+FFFE and U+FFFF and
// every byte that is not valid UTF-8 replaced by U+FFFD, so that it cannot move the cursor, break
// a frame, recolour the terminal or make an XML document (a workbook) unreadable.
std::string printable(std::string_view text);
// `text` made printable, in at most `characters` (1 or more) characters, the last one "…" when cut.
std::string printable_within(std::string_view text, std::size_t characters);
// A value from the file for a message: printable, cut to 40 characters, in quotation marks.
std::string quote_value(std::string_view text);
// A path as UTF-8 text (on Windows converted from its wide form).
std::string utf8_path(const std::filesystem::path& path);
// The file name of `path` as printable UTF-8, for a message.
std::string printable_file_name(const std::filesystem::path& path);

// Russian description of a system error (an errno value); one we have no text for is given with its code.
std::string describe_system_error(int code);
#ifdef _WIN32
// The same for a Windows error code (GetLastError).
std::string describe_windows_error(unsigned long code);
#endif
