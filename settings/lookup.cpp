#include "settings/lookup.h"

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
  throw settings_error(fmt::format("{}: {}", config_file_name, problem));
}

// Walks the path one key at a time; an intermediate value that is not an object counts as missing
// (null).
const nlohmann::json* find_value(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* node = &doc;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    if (!node->is_object()) return nullptr;
    const auto found = node->find(rest.substr(0, slash));
    if (found == node->end()) return nullptr;
    node = &*found;
    if (slash == std::string_view::npos) return node;
    rest.remove_prefix(slash + 1);
  }
}

const nlohmann::json& lookup_value(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* value = find_value(doc, path);
  if (!value) fail_setting(path, "нет такого ключа");
  return *value;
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
};

// Line and column of byte `offset` of `text`, counting characters of the lines before it.
text_position locate(std::string_view text, std::size_t offset) {
  text_position at;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else if (starts_character(text[i])) {
      ++at.column;
    }
  }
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

// The up to 40 characters of `text` before `end`, where the parser stopped, as one line: runs of
// blanks shown as one, a line break as " ⏎ ", so that a comma missing at the end of the line
// before shows too.
std::string text_before(std::string_view text, std::size_t end) {
  std::string shown;
  bool blank = false;
  bool line_break = false;
  for (const char c : text.substr(0, end)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      line_break = line_break || c == '\n';
      continue;
    }
    if (blank && !shown.empty()) shown += line_break ? " ⏎ " : " ";
    blank = line_break = false;
    shown += c;
  }
  const std::size_t characters = character_count(shown);
  if (characters <= 40) return printable(shown);
  return "…" + printable(std::string_view(shown).substr(prefix_bytes(shown, characters - 39)));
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
      if (is_short_of_descriptors(file.error)) {
        throw settings_unavailable(fmt::format("{}: не удаётся открыть: {}", config_file_name, describe(file.error)));
      }
      fail_file("не удаётся открыть: " + describe(file.error));
    case small_file_problem::directory:
      fail_file("это папка, а не файл");
    case small_file_problem::link:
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
  throw settings_error(fmt::format("{}: {}: {}", config_file_name, path, problem));
}

nlohmann::json parse_config(std::string_view text) {
  check_encoding(text);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // UTF-8 with a byte-order mark, as Notepad saves
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    fail_file("файл пуст; настройки записываются в нём в фигурных скобках { }, как в примере config.json");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    const std::size_t end = std::min<std::size_t>(e.byte, text.size());
    const text_position at = locate(text, end == 0 ? 0 : end - 1);
    if (std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      fail_file(
          fmt::format("строка {}, столбец {}: текст обрывается после «{}»: не хватает закрывающей кавычки или "
                      "скобки",
                      at.line, at.column, text_before(text, end)));
    }
    fail_file(
        fmt::format("строка {}, столбец {}: ошибка в записи JSON в конце текста «{}»; проверьте кавычки, "
                    "запятые и скобки",
                    at.line, at.column, text_before(text, end)));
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
  // A number read from the file without a sign is unsigned: both bounds hold for it too (a port 0).
  const auto unsigned_in_range = [&](unsigned long long number) {
    return (low <= 0 || number >= static_cast<unsigned long long>(low)) &&
           (high >= 0 && number <= static_cast<unsigned long long>(high));
  };
  const bool in_range = value.is_number_unsigned()  ? unsigned_in_range(value.get<unsigned long long>())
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

bool has_value(const nlohmann::json& doc, std::string_view path) {
  return find_value(doc, path) != nullptr;
}

std::string missing_key_problem(std::string_view path) {
  return fmt::format("{}: {}: нет такого ключа", config_file_name, path);
}

double lookup_number(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json& value = lookup_value(doc, path);
  if (!value.is_number()) fail_setting(path, fmt::format("должно быть числом, указано {}", written_value(value)));
  return value.get<double>();
}

std::optional<std::string> optional_string(const nlohmann::json& config, std::string_view section,
                                           std::string_view key) {
  if (!config[std::string(section)].contains(std::string(key))) return std::nullopt;
  return lookup_string(config, std::string(section) + "/" + std::string(key));
}

namespace {

// The largest file read to check it: a certificate or a key is a few kilobytes.
constexpr std::size_t pem_file_limit = 1 << 20;

}  // namespace

bool pem_key_is_encrypted(const std::string& file) {
  const small_file read = read_small_file(path_from_utf8(file), pem_file_limit);
  return read.text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         read.text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

std::string pem_file_problem(const std::string& file, const pem_kind& kind) {
  const small_file read = read_small_file(path_from_utf8(file), pem_file_limit);
  switch (read.problem) {
    case small_file_problem::none:
      break;
    case small_file_problem::missing:
      return "нет такого файла";
    case small_file_problem::cannot_open:
    case small_file_problem::cannot_read:
      return describe(read.error);
    case small_file_problem::directory:
      return "это папка, а не файл";
    case small_file_problem::link:
    case small_file_problem::not_regular:
      return "это не обычный файл";
    case small_file_problem::too_large:
      return fmt::format("файл слишком велик: это не {}", kind.what);
  }
  if (read.text.find(kind.marker) == std::string::npos) {
    return fmt::format("это не {} в формате PEM (нет строки {})", kind.what, kind.shown);
  }
  return {};
}
