#include "settings/settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

constexpr const char* config_file_name = "config.json";

[[noreturn]] void fail(std::string_view path, std::string_view problem) {
  throw std::runtime_error(std::string(config_file_name) + ": " + std::string(path) + ": " + std::string(problem));
}

// Walks the path one key at a time; an intermediate value that is not an object counts as missing.
const nlohmann::json& lookup_value(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* node = &doc;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string key(rest.substr(0, slash));
    if (!node->is_object()) fail(path, "missing");
    const auto found = node->find(key);
    if (found == node->end()) fail(path, "missing");
    node = &*found;
    if (slash == std::string_view::npos) return *node;
    rest.remove_prefix(slash + 1);
  }
}

long long integer_in_range(const nlohmann::json& doc, std::string_view path, long long low, long long high,
                           std::string_view expected) {
  const nlohmann::json& value = lookup_value(doc, path);
  // Only numbers written as integers count: a boolean or a number with a fraction is refused.
  if (!value.is_number_integer()) fail(path, expected);
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(high)) fail(path, expected);
    return static_cast<long long>(u);
  }
  const auto i = value.get<long long>();
  if (i < low || i > high) fail(path, expected);
  return i;
}

}  // namespace

nlohmann::json parse_config(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {  // syntax errors, and numbers too large for a double
    throw std::runtime_error(std::string(config_file_name) + ": not valid JSON (" + e.what() + ")");
  }
}

nlohmann::json read_config() {
  std::ifstream file(config_file_name, std::ios::binary);
  if (!file) {
    throw std::runtime_error(std::string(config_file_name) + ": cannot open (" + std::strerror(errno) + ")");
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) throw std::runtime_error(std::string(config_file_name) + ": cannot read");
  return parse_config(text.str());
}

const nlohmann::json& lookup_object(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json& value = lookup_value(doc, path);
  if (!value.is_object()) fail(path, "expected an object");
  return value;
}

std::string lookup_string(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json& value = lookup_value(doc, path);
  if (!value.is_string()) fail(path, "expected a string");
  return value.get<std::string>();
}

int lookup_integer(const nlohmann::json& doc, std::string_view path) {
  return static_cast<int>(integer_in_range(doc, path, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                           "expected an integer"));
}

std::uint16_t lookup_register_value(const nlohmann::json& doc, std::string_view path) {
  return static_cast<std::uint16_t>(integer_in_range(doc, path, 0, 65535, "expected an integer from 0 to 65535"));
}

double lookup_number(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json& value = lookup_value(doc, path);
  if (!value.is_number()) fail(path, "expected a number");
  return value.get<double>();
}
