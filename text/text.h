// The shared wording of both programs: texts from outside (files, settings) made safe to show on a
// console or in a workbook, paths as UTF-8, and one Russian description for every error code the
// programs meet: errno and Windows codes here, and the codes of a library (libmodbus,
// libxlsxwriter) through a described_category that the module using that library defines.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

// Asked before a console window of its own closes (platform's keep_own_window_open).
inline constexpr std::string_view close_window_prompt = "\nНажмите Enter, чтобы закрыть окно.";

// UTF-8 helpers. Length in bytes of the sequence that starts `text`, or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view text);
// The code point of the valid sequence of `length` bytes (utf8_sequence_length) that starts `text`.
char32_t utf8_code_point(std::string_view text, std::size_t length);
// Whether `c` begins a character (is not a continuation byte).
bool starts_character(char c);
std::size_t character_count(std::string_view text);
// Bytes taken by the first `characters` characters of UTF-8 `text` (all of it when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t characters);

// `text` with the ASCII letters A–Z as a–z (a protocol's names, which are case-insensitive).
std::string ascii_lower(std::string_view text);

// `text` with every control character (C0, DEL, C1), the noncharacters U+FFFE and U+FFFF and
// every byte that is not valid UTF-8 replaced by U+FFFD, so that it cannot move the cursor, break
// a frame, recolour the terminal or make an XML document (a workbook) unreadable.
std::string printable(std::string_view text);
// `text` made printable, in at most `characters` (1 or more) characters, the last one "…" when cut.
std::string printable_within(std::string_view text, std::size_t characters);
// `text` made printable and cut to 40 characters, "…" marking the cut.
std::string shorten(std::string_view text);
// A value from a file for a message: shortened, in quotation marks.
std::string quote_value(std::string_view text);
// A path as UTF-8 text (on Windows converted from its wide form).
std::string utf8_path(const std::filesystem::path& path);
// The file name of `path` as printable UTF-8, for a message.
std::string printable_file_name(const std::filesystem::path& path);
// The path named by UTF-8 `text` (on Windows a Cyrillic name stays whole).
std::filesystem::path path_from_utf8(std::string_view text);

// The category of a library's error codes whose message() is the Russian description that
// `words` gives; describe() asks it.
struct described_category : std::error_category {
  described_category(const char* name, std::string (*words)(int code));
  const char* name() const noexcept override;
  std::string message(int code) const override;

 private:
  const char* label;
  std::string (*describe_code)(int);
};

// Russian description of an error code: errno values (std::generic_category, and
// std::system_category off Windows), Windows error codes (std::system_category on Windows), and
// the codes of a described_category. A code we have no text for is given with its number.
std::string describe(const std::error_code& error);
// The description of a failure for a person: our own failures are worded in Russian already.
std::string describe(const std::exception& failure);

// Why a file could not be read, for a line: "нет такого файла", "это символическая ссылка", …
std::string describe_file_problem(small_file_problem problem, const std::error_code& error);
