#include "settings/settings.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "platform/platform.h"
#include "text/text.h"

namespace {

constexpr std::string_view config_file_name = "config.json";
constexpr std::string_view save_as_utf8 =
    "сохраните его в кодировке UTF-8 (в Блокноте: «Файл» → «Сохранить как», «Кодировка»: UTF-8)";

[[noreturn]] void fail_file(std::string_view problem) {
  throw std::runtime_error(fmt::format("{}: {}", config_file_name, problem));
}

// Walks the path one key at a time; an intermediate value that is not an object counts as missing.
const nlohmann::json& lookup_value(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* node = &doc;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string key(rest.substr(0, slash));
    if (!node->is_object()) fail_setting(path, "нет такого ключа");
    const auto found = node->find(key);
    if (found == node->end()) fail_setting(path, "нет такого ключа");
    node = &*found;
    if (slash == std::string_view::npos) return *node;
    rest.remove_prefix(slash + 1);
  }
}

// The value as it stands in the file, for a message.
std::string written_value(const nlohmann::json& value) {
  return value.is_string() ? quote_value(value.get_ref<const std::string&>()) : shorten(value.dump());
}

[[noreturn]] void fail_too_large(std::size_t limit) {
  fail_file(fmt::format("файл больше {} байт: это не файл настроек", limit));
}

struct text_position {
  std::size_t line = 1;
  std::size_t column = 1;  // in characters
  std::string_view line_text;
};

// Line and column of byte `offset` of `text`, counting characters of the lines before it.
text_position locate(std::string_view text, std::size_t offset) {
  text_position at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
      line_start = i + 1;
    } else if (starts_character(text[i])) {
      ++at.column;
    }
  }
  const std::size_t line_end = text.find('\n', line_start);
  at.line_text =
      text.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
  return at;
}

// Refuses a document that is not UTF-8, saying where the first foreign byte is.
void check_encoding(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    fail_file(fmt::format("файл сохранён в кодировке UTF-16; {}", save_as_utf8));
  }
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0) {
      const text_position at = locate(text, i);
      fail_file(fmt::format("строка {}, столбец {}: файл сохранён не в кодировке UTF-8 (возможно, в Windows-1251); {}",
                            at.line, at.column, save_as_utf8));
    }
    i += length;
  }
}

// The up to 30 characters of the line before the point where the parser stopped.
std::string text_before(const text_position& at) {
  const std::string_view before = at.line_text.substr(0, prefix_bytes(at.line_text, at.column - 1));
  const std::size_t characters = character_count(before);
  return printable(before.substr(prefix_bytes(before, characters > 30 ? characters - 30 : 0)));
}

// The working folder, as printable UTF-8, for a message.
std::string current_folder() {
  return printable(utf8_path(std::filesystem::current_path()));
}

// Reads config.json, a regular file of at most `limit` bytes, wording what stands in the way.
std::string read_config_text(std::size_t limit) {
  const small_file file = read_small_file(std::string(config_file_name), limit);
  switch (file.problem) {
    case small_file_problem::none:
      return file.text;
    case small_file_problem::missing:
      fail_file(fmt::format("файл не найден в папке {}", current_folder()));
    case small_file_problem::cannot_open:
      fail_file("не удаётся открыть: " + describe(file.error));
    case small_file_problem::directory:
      fail_file("это папка, а не файл");
    case small_file_problem::not_regular:
      fail_file("это не обычный файл (устройство, канал или сокет)");
    case small_file_problem::too_large:
      fail_too_large(limit);
    case small_file_problem::cannot_read:
      break;
  }
  fail_file("не удаётся прочитать: " + describe(file.error));
}

}  // namespace

void fail_setting(std::string_view path, std::string_view problem) {
  throw std::runtime_error(fmt::format("{}: {}: {}", config_file_name, path, problem));
}

nlohmann::json parse_config(std::string_view text) {
  check_encoding(text);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // UTF-8 with a byte-order mark, as Notepad saves
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    const text_position at = locate(text, e.byte == 0 ? 0 : e.byte - 1);
    fail_file(fmt::format("строка {}, столбец {}: ошибка в записи JSON после «{}»; проверьте кавычки, запятые и скобки",
                          at.line, at.column, text_before(at)));
  } catch (const nlohmann::json::exception&) {  // a number too large for a double
    fail_file("число в файле слишком велико: наибольшее допустимое около 1.8e308");
  }
}

nlohmann::json read_config() {
  return parse_config(read_config_text(max_config_size));
}

const nlohmann::json& lookup_object(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json& value = lookup_value(doc, path);
  if (!value.is_object()) fail_setting(path, "должен быть разделом в фигурных скобках { }");
  return value;
}

std::string lookup_string(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json& value = lookup_value(doc, path);
  if (!value.is_string())
    fail_setting(path, fmt::format("должно быть текстом в кавычках, указано {}", written_value(value)));
  return value.get<std::string>();
}

long long lookup_integer(const nlohmann::json& doc, std::string_view path, long long low, long long high) {
  const nlohmann::json& value = lookup_value(doc, path);
  // Only numbers written as integers count: a boolean or a number with a fraction is refused.
  const bool in_range = value.is_number_unsigned()
                            ? value.get<unsigned long long>() <= static_cast<unsigned long long>(high)
                        : value.is_number_integer() ? value.get<long long>() >= low && value.get<long long>() <= high
                                                    : false;
  if (!in_range) {
    fail_setting(path,
                 fmt::format("должно быть целым числом от {} до {}, указано {}", low, high, written_value(value)));
  }
  return value.get<long long>();
}

std::uint16_t lookup_register_value(const nlohmann::json& doc, std::string_view path) {
  return static_cast<std::uint16_t>(lookup_integer(doc, path, 0, 65535));
}

double lookup_number(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json& value = lookup_value(doc, path);
  if (!value.is_number()) fail_setting(path, fmt::format("должно быть числом, указано {}", written_value(value)));
  return value.get<double>();
}
