/*
 * Turns untrusted text and error codes into wording fit for a person to read. Bytes are judged one
 * UTF-8 sequence at a time by utf8_sequence_length, on which printable rests; the cutting and
 * quoting helpers, and the one for file names, all pass their text through printable. Errors enter
 * through describe, which picks a table by the error's category, because the same number means
 * different things in different categories. The functions keep no state between calls, so the only
 * order that matters is that utf8_code_point needs a length already checked by
 * utf8_sequence_length.
 */
#include "text/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/platform.h"

namespace {

// A link planted where a file of ours is written is refused, never followed.
constexpr std::string_view symbolic_link = "на этом месте символическая ссылка, программа по ссылкам не пишет";

// EDQUOT and ELOOP are guarded because not every platform's errno.h defines them; without a
// definition their codes fall to the numbered default.
std::string describe_errno(int code) {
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
#ifdef ELOOP
    case ELOOP:
      return std::string(symbolic_link);
#endif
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

// Windows error codes by number (winerror.h), so that the table reads the same on every system.
std::string describe_windows(int code) {
  switch (code) {
    case 2:  // ERROR_FILE_NOT_FOUND
      return "нет такого файла";
    case 3:  // ERROR_PATH_NOT_FOUND
      return "нет такой папки";
    case 4:     // ERROR_TOO_MANY_OPEN_FILES
    case 1450:  // ERROR_NO_SYSTEM_RESOURCES
      return "открыто слишком много файлов";
    case 5:  // ERROR_ACCESS_DENIED
      return "нет прав доступа";
    case 8:   // ERROR_NOT_ENOUGH_MEMORY
    case 14:  // ERROR_OUTOFMEMORY
      // Borrowed from the errno table, so that one condition reads the same whichever kind of code
      // reports it.
      return describe_errno(ENOMEM);
    case 19:  // ERROR_WRITE_PROTECT
      return "диск защищён от записи";
    case 21:  // ERROR_NOT_READY
      return "устройство не готово";
    case 31:  // ERROR_GEN_FAILURE
      return "устройство не работает";
    case 32:  // ERROR_SHARING_VIOLATION
      return "файл открыт в другой программе";
    case 33:  // ERROR_LOCK_VIOLATION
      return "файл заблокирован другой программой";
    case 39:   // ERROR_HANDLE_DISK_FULL
    case 112:  // ERROR_DISK_FULL
      return describe_errno(ENOSPC);
    case 53:  // ERROR_BAD_NETPATH
    case 64:  // ERROR_NETNAME_DELETED
      return "сетевая папка недоступна";
    case 55:    // ERROR_DEV_NOT_EXIST
    case 1167:  // ERROR_DEVICE_NOT_CONNECTED
      return "устройство отсутствует или отключено";
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
      return "файл уже существует";
    case 123:  // ERROR_INVALID_NAME
      return "недопустимое имя";
    case 1921:  // ERROR_CANT_RESOLVE_FILENAME, a symbolic link where a file was expected
      return std::string(symbolic_link);
    default:
      return fmt::format("системная ошибка Windows {}", code);
  }
}

}  // namespace

// `text` must not be empty, since its first byte is read unchecked. The lead byte fixes the
// length, and the second byte then rules out the ranges that the lead alone would let through.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bounds check comes first, so a sequence cut off by the end of `text` gives 0 instead of a
  // read past it.
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes; they and
  // stray continuation bytes reach the final return 0.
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

// Keeps the payload bits of the lead byte, then appends six bits from each continuation byte. For
// C3 A9, 0xC3 & 0x1F is 3, 3 << 6 is 192, and adding 0x29 (41) gives 233, U+00E9. Nothing is
// validated here.
char32_t utf8_code_point(std::string_view text, std::size_t length) {
  // Indexed by the sequence length, 1 to 4; entry 0 is only a filler.
  constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = static_cast<unsigned char>(text[0]) & lead_bits[length];
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return point;
}

bool starts_character(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

std::size_t prefix_bytes(std::string_view text, std::size_t characters) {
  std::size_t end = 0;
  for (std::size_t counted = 0; end < text.size(); ++end) {
    // Stops at the start of the character after the last one wanted, so that one's continuation
    // bytes are kept whole. With 2 characters of 61 C3 B1 62, the starts at 0 and 1 raise
    // `counted` to 2, and the start at 3 breaks with `end` 3.
    if (starts_character(text[end]) && counted++ == characters) break;
  }
  return end;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // Bytes of multi-byte characters are all 0x80 or above, so they pass unchanged, and the locale
  // plays no part.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string printable(std::string_view text) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(text.substr(i));
    // An invalid byte is taken alone, which keeps the loop moving and gives each such byte its own
    // replacement: E2 82 at the end of the text becomes two U+FFFD.
    const std::string_view character = text.substr(i, std::max<std::size_t>(length, 1));
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so testing the first byte alone would miss
    // them.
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
  // One character is given up to the ellipsis: "abcdefg" within 5 becomes "abcd…". A limit of 0
  // would wrap around in the subtraction, hence the minimum of 1.
  return shown.substr(0, prefix_bytes(shown, characters - 1)) + "…";
}

// Cuts before cleaning, so only the kept part of a long text is processed. The ellipsis comes on
// top of the 40: 45 letters give 40 and "…", 41 characters in all.
std::string shorten(std::string_view text) {
  const std::size_t end = prefix_bytes(text, 40);
  return printable(text.substr(0, end)) + (end < text.size() ? "…" : "");
}

std::string quote_value(std::string_view text) {
  return "\"" + shorten(text) + "\"";
}

std::string utf8_path(const std::filesystem::path& path) {
  // u8string() yields char8_t, a type of its own in C++20, so the bytes are copied into an
  // ordinary string.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string printable_file_name(const std::filesystem::path& path) {
  return printable(utf8_path(path.filename()));
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // The char8_t type tells the path that the bytes are UTF-8; a plain char string would be read in
  // the system's narrow encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Only the two pointers are stored: the name must outlive the category, and `words` must not be
// null, as message() calls it unchecked.
described_category::described_category(const char* name, std::string (*words)(int code))
    : label(name), describe_code(words) {}

const char* described_category::name() const noexcept {
  return label;
}

std::string described_category::message(int code) const {
  return describe_code(code);
}

// The category is settled before the number is looked up: 5 is denied access in the Windows table,
// but EIO on Linux. Categories outside the first two tests are read as errno.
std::string describe(const std::error_code& error) {
  const std::error_category& category = error.category();
  if (const auto* described = dynamic_cast<const described_category*>(&category)) {
    return described->message(error.value());
  }
  if (category == std::system_category() && system_category_holds_windows_codes) {
    return describe_windows(error.value());
  }
  return describe_errno(error.value());
}

std::string describe(const std::exception& failure) {
  // The standard library's own what() for this is not worded for the user, so it is replaced by
  // the errno text.
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return describe_errno(ENOMEM);
  return failure.what();
}

// `error` matters only for cannot_open and cannot_read; the other problems are worded by
// themselves, and none gives an empty string.
std::string describe_file_problem(small_file_problem problem, const std::error_code& error) {
  switch (problem) {
    case small_file_problem::none:
      break;
    case small_file_problem::missing:
      return "нет такого файла";
    case small_file_problem::link:
      return "это символическая ссылка, а не файл: по ссылкам файлы не читаются";
    case small_file_problem::directory:
      return "это папка, а не файл";
    case small_file_problem::not_regular:
      return "это не обычный файл (канал, устройство или сокет)";
    case small_file_problem::too_large:
      return "файл слишком велик";
    case small_file_problem::cannot_open:
    case small_file_problem::cannot_read:
      return describe(error);
  }
  return {};
}
