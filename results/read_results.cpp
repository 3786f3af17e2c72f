// Reading results files back: the inverse of the writing in record.cpp, streamed in chunks so
// that a file of any length is read in flat memory.
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"
#include "results/results.h"
#include "text/text.h"

namespace {

constexpr std::size_t chunk_size = 1 << 16;
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

enum class parse_outcome { complete, needs_more, broken };

struct record_parse {
  parse_outcome outcome = parse_outcome::needs_more;
  std::size_t end = 0;  // just after the record's CR LF
  std::string problem;  // for a broken record
};

// Splits the record that starts at `from` in `data` into `fields`, by the quoting rules of
// csv_field: a field is quoted only when it holds ';', '"', CR or LF, with quotes doubled.
record_parse parse_record(std::string_view data, std::size_t from, std::vector<std::string>& fields) {
  fields.assign(1, {});
  std::size_t i = from;
  while (true) {
    if (i < data.size() && data[i] == '"') {
      for (++i;; ++i) {
        if (i >= data.size()) return {};
        if (data[i] != '"') {
          fields.back() += data[i];
        } else if (i + 1 >= data.size()) {
          return {};
        } else if (data[i + 1] == '"') {
          fields.back() += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      const std::size_t end = data.find_first_of(";\"\r\n", i);
      if (end == std::string_view::npos) return {};
      fields.back().append(data.substr(i, end - i));
      i = end;
    }
    if (i >= data.size()) return {};
    if (data[i] == ';') {
      fields.emplace_back();
      ++i;
      continue;
    }
    // CR LF as the logger writes it, or LF alone as an editor may save it.
    if (data[i] == '\n') return {parse_outcome::complete, i + 1, {}};
    if (data[i] == '\r') {
      if (i + 1 >= data.size()) return {};
      if (data[i + 1] == '\n') return {parse_outcome::complete, i + 2, {}};
    }
    const char* problem = data[i] == '"' ? "кавычка внутри поля без кавычек"
                          : data[i] == '\r' ? "возврат каретки (CR) без перевода строки (LF)"
                                            : "после закрывающей кавычки ожидается «;»";
    return {parse_outcome::broken, i, problem};
  }
}

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  const char* begin = text.data() + at;
  const auto [end, error] = std::from_chars(begin, begin + count, value);
  return error == std::errc() && end == begin + count;
}

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// An empty field (a missing value) or a number text; false for anything else.
bool parse_value(std::string_view text, std::optional<double>& value) {
  if (text.empty()) {
    value.reset();
    return true;
  }
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return false;
  value = number;
  return true;
}

constexpr std::string_view not_results_file =
    "это не файл результатов: первая строка должна быть заголовком «Date Time;Ch1: …;Ch2: …;Ch3: …»";

// The header's four titles; sets `problem` when the fields are not a results file's header.
column_titles read_header(const std::vector<std::string>& fields, std::string& problem) {
  column_titles titles;
  const bool header = fields.size() == 4 && fields[0] == "Date Time" && fields[1].starts_with("Ch1: ") &&
                      fields[2].starts_with("Ch2: ") && fields[3].starts_with("Ch3: ");
  if (!header) {
    problem = not_results_file;
    return titles;
  }
  std::copy(fields.begin(), fields.end(), titles.begin());
  return titles;
}

// The data record in `fields`; sets `problem` when it is not one.
results_record read_data_record(const std::vector<std::string>& fields, std::string& problem) {
  results_record record;
  if (fields.size() != 4) {
    problem = fmt::format("ожидалось 4 поля через «;», найдено {}", fields.size());
  } else if (!parse_time_stamp(fields[0], record.time)) {
    problem = "неверная метка времени " + quote_value(fields[0]) + ", ожидается вида 2025-01-31 14:05:09";
  } else {
    for (std::size_t channel = 0; channel < 3; ++channel) {
      if (!parse_value(fields[channel + 1], record.values[channel])) {
        problem = fmt::format("в канале {} не число: {}", channel + 1, quote_value(fields[channel + 1]));
        break;
      }
    }
  }
  return record;
}

}  // namespace

bool parse_time_stamp(std::string_view text, std::tm& time) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return false;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 0, 4, year) || !read_digits(text, 5, 2, month) || !read_digits(text, 8, 2, day) ||
      !read_digits(text, 11, 2, hour) || !read_digits(text, 14, 2, minute) || !read_digits(text, 17, 2, second)) {
    return false;
  }
  constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The logger never writes a leap second, nor a time before 1900, where Excel's dates begin.
  if (year < 1900 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  if (day < 1 || day > days_in_month[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0)) return false;
  time = std::tm{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return true;
}

records_read read_records_from(const std::filesystem::path& file, std::uint64_t from, std::size_t most) {
  const std::string name = printable_file_name(file);
  errno = 0;
  const stdio_file input = open_shared_for_reading(file);
  if (!input) throw std::runtime_error(fmt::format("{}: не удаётся открыть: {}", name, describe(errno_code(errno))));
  if (std::fseek(input.get(), static_cast<long>(from), SEEK_SET) != 0) {
    throw std::runtime_error(fmt::format("{}: не удаётся прочитать: {}", name, describe(errno_code(errno))));
  }
  records_read read{{}, from};
  std::string data;
  std::vector<std::string> fields;
  std::vector<char> chunk(chunk_size);
  while (read.records.size() < most) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), input.get());
    if (got == 0 && std::ferror(input.get())) {
      throw std::runtime_error(fmt::format("{}: не удаётся прочитать: {}", name, describe(errno_code(errno))));
    }
    data.append(chunk.data(), got);
    std::size_t at = 0;
    for (record_parse parsed; read.records.size() < most &&
                              (parsed = parse_record(data, at, fields)).outcome != parse_outcome::needs_more;) {
      if (parsed.outcome == parse_outcome::broken)
        throw std::runtime_error(fmt::format("{}: {}", name, parsed.problem));
      read.records.push_back(fields);
      read.next += parsed.end - at;
      at = parsed.end;
    }
    data.erase(0, at);
    if (got < chunk.size()) break;
  }
  return read;
}

results_scan read_results_file(const std::filesystem::path& file,
                               const std::function<void(const results_record&)>& on_record, std::uint64_t limit,
                               const std::function<void(std::uint64_t)>& on_progress) {
  const std::string name = printable_file_name(file);
  const auto fail = [&](std::size_t line, std::string_view problem) {
    throw std::runtime_error(line == 0 ? fmt::format("{}: {}", name, problem)
                                       : fmt::format("{}, строка {}: {}", name, line, problem));
  };
  errno = 0;
  const stdio_file input = open_shared_for_reading(file);
  if (!input) fail(0, "не удаётся открыть: " + describe(errno_code(errno)));

  results_scan scan;
  std::string data;            // read but not yet parsed
  std::uint64_t consumed = 0;  // bytes of the file before `data`
  std::size_t line = 1;
  bool header_read = false;
  std::size_t blank_line = 0;  // the first of the empty lines read since the last record, or 0
  bool at_end = false;
  std::vector<std::string> fields;
  std::vector<char> chunk(chunk_size);
  while (true) {
    // A byte-order mark that an editor put before the header changes nothing in the records.
    if (consumed == 0 && data.starts_with(utf8_bom)) {
      data.erase(0, utf8_bom.size());
      consumed = utf8_bom.size();
    }
    std::size_t at = 0;
    for (record_parse parsed; (parsed = parse_record(data, at, fields)).outcome != parse_outcome::needs_more;) {
      if (parsed.outcome == parse_outcome::broken) fail(line, parsed.problem);
      std::string problem;
      if (!header_read) {
        scan.titles = read_header(fields, problem);
        header_read = true;
      } else if (fields.size() == 1 && fields[0].empty()) {
        // Empty lines are allowed at the end only, where an editor may leave one.
        if (blank_line == 0) blank_line = line;
      } else if (blank_line != 0) {
        problem = "пустая строка внутри файла";
        line = blank_line;
      } else {
        const results_record record = read_data_record(fields, problem);
        if (problem.empty()) {
          on_record(record);
          ++scan.records;
        }
      }
      if (!problem.empty()) fail(line, problem);
      line += static_cast<std::size_t>(std::count(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                  data.begin() + static_cast<std::ptrdiff_t>(parsed.end), '\n'));
      at = parsed.end;
    }
    data.erase(0, at);
    consumed += at;
    scan.complete_bytes = consumed;
    if (at_end) break;
    const std::uint64_t wanted = std::min<std::uint64_t>(chunk.size(), limit - consumed - data.size());
    const std::size_t got = std::fread(chunk.data(), 1, static_cast<std::size_t>(wanted), input.get());
    if (got < wanted && std::ferror(input.get())) fail(0, "не удаётся прочитать: " + describe(errno_code(errno)));
    data.append(chunk.data(), got);
    at_end = got < wanted || consumed + data.size() >= limit;
    if (on_progress) on_progress(consumed + data.size());
  }
  if (!header_read) data.empty() ? fail(0, "файл пуст") : fail(1, not_results_file);
  scan.incomplete_tail = !data.empty();
  return scan;
}
