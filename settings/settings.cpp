#include "settings/settings.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// Length in bytes of the UTF-8 sequence that starts `text`, or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // a UTF-16 surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

bool starts_character(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

// Bytes taken by the first `characters` characters of UTF-8 `text` (all of it when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t characters) {
  std::size_t end = 0;
  for (std::size_t counted = 0; end < text.size(); ++end) {
    if (starts_character(text[end]) && counted++ == characters) break;
  }
  return end;
}

// `text` made printable and cut to 40 characters, "…" marking the cut.
std::string shorten(std::string_view text) {
  const std::size_t end = prefix_bytes(text, 40);
  return printable(text.substr(0, end)) + (end < text.size() ? "…" : "");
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

#ifdef _WIN32
struct handle_closer {
  void operator()(void* handle) const {
    CloseHandle(handle);
  }
};

// Reads `name` whole when it is a regular file of at most `limit` bytes; it is shared with editors.
std::string read_small_file(std::string_view name, std::size_t limit) {
  const std::string path(name);
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    fail_file("это папка, а не файл");
  }
  std::unique_ptr<void, handle_closer> file(CreateFileA(path.c_str(), GENERIC_READ,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      fail_file(fmt::format("файл не найден в папке {}", current_folder()));
    }
    fail_file("не удаётся открыть: " + describe_windows_error(error));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK) fail_file("это не обычный файл");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) fail_file("не удаётся прочитать: " + describe_windows_error(GetLastError()));
  if (static_cast<unsigned long long>(size.QuadPart) > limit) {
    fail_too_large(limit);
  }
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!text.empty() && !ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) {
    fail_file("не удаётся прочитать: " + describe_windows_error(GetLastError()));
  }
  text.resize(got);
  return text;
}
#else
struct fd_closer {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

// Reads `name` whole when it is a regular file of at most `limit` bytes. Opening does not block
// (a FIFO would), and an interrupted read fails with EINTR for the caller to tell apart.
std::string read_small_file(std::string_view name, std::size_t limit) {
  const std::string path(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    const int error = errno;
    if (error == ENOENT) {
      fail_file(fmt::format("файл не найден в папке {}", current_folder()));
    }
    fail_file("не удаётся открыть: " + describe_system_error(error));
  }
  const std::unique_ptr<const int, fd_closer> owner(new int(fd));
  struct stat info {};
  if (::fstat(fd, &info) == -1) fail_file("не удаётся прочитать: " + describe_system_error(errno));
  if (S_ISDIR(info.st_mode)) fail_file("это папка, а не файл");
  if (!S_ISREG(info.st_mode)) fail_file("это не обычный файл (устройство, канал или сокет)");
  if (static_cast<unsigned long long>(info.st_size) > limit) {
    fail_too_large(limit);
  }
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t count = ::read(fd, text.data() + got, text.size() - got);
    if (count == -1) fail_file("не удаётся прочитать: " + describe_system_error(errno));
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got > limit) fail_too_large(limit);
  text.resize(got);
  return text;
}
#endif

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
  return parse_config(read_small_file(config_file_name, max_config_size));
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

std::string printable(std::string_view text) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(text.substr(i));
    const std::string_view character = text.substr(i, std::max<std::size_t>(length, 1));
    const bool c1 = c == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    const bool noncharacter = character == "\xEF\xBF\xBE" || character == "\xEF\xBF\xBF";  // U+FFFE, U+FFFF
    if (c < 0x20 || c == 0x7F || c1 || noncharacter || length == 0) {
      shown += replacement;
    } else {
      shown += character;
    }
    i += character.size();
  }
  return shown;
}

std::string printable_within(std::string_view text, std::size_t characters) {
  const std::string shown = printable(text);
  if (character_count(shown) <= characters) return shown;
  return shown.substr(0, prefix_bytes(shown, characters - 1)) + "…";
}

std::string quote_value(std::string_view text) {
  return "\"" + shorten(text) + "\"";
}

std::string utf8_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string printable_file_name(const std::filesystem::path& path) {
  return printable(utf8_path(path.filename()));
}

std::string describe_system_error(int code) {
  switch (code) {
    case ENOENT:
      return "нет такого файла или папки";
    case EACCES:
    case EPERM:
      return "нет прав доступа";
    case ENOSPC:
      return "на диске нет места";
#ifdef EDQUOT
    case EDQUOT:
      return "исчерпана дисковая квота";
#endif
    case EROFS:
      return "диск доступен только для чтения";
    case EISDIR:
      return "это папка, а не файл";
    case ENOTDIR:
      return "часть пути не является папкой";
    case EIO:
      return "ошибка ввода-вывода";
    case ENXIO:
    case ENODEV:
      return "устройство отсутствует или отключено";
    case EBUSY:
      return "устройство или файл занято";
    case EMFILE:
    case ENFILE:
      return "открыто слишком много файлов";
    case ENAMETOOLONG:
      return "слишком длинное имя";
    case EINTR:
      return "прервано сигналом";
    case ENOMEM:
      return "не хватает памяти";
    case EPIPE:
      return "канал закрыт с другой стороны";
    case ECONNRESET:
      return "соединение разорвано";
    case ECONNREFUSED:
      return "в соединении отказано";
    case ETIMEDOUT:
      return "истекло время ожидания";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "сеть или узел недоступны";
    default:
      return fmt::format("системная ошибка {}", code);
  }
}

#ifdef _WIN32
std::string describe_windows_error(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "нет такого файла";
    case ERROR_PATH_NOT_FOUND:
      return "нет такой папки";
    case ERROR_ACCESS_DENIED:
      return "нет прав доступа";
    case ERROR_SHARING_VIOLATION:
      return "файл открыт в другой программе";
    case ERROR_LOCK_VIOLATION:
      return "файл заблокирован другой программой";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return "на диске нет места";
    case ERROR_WRITE_PROTECT:
      return "диск защищён от записи";
    case ERROR_NOT_READY:
      return "устройство не готово";
    case ERROR_GEN_FAILURE:
      return "устройство не работает";
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
      return "устройство отсутствует или отключено";
    case ERROR_BAD_NETPATH:
    case ERROR_NETNAME_DELETED:
      return "сетевая папка недоступна";
    case ERROR_INVALID_NAME:
      return "недопустимое имя";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "файл уже существует";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "не хватает памяти";
    default:
      return fmt::format("системная ошибка Windows {}", code);
  }
}
#endif
