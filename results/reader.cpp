// Reading results files back: the inverse of the writing in writer.cpp, streamed in chunks so
// that a file of any length is read in flat memory.
#include "results/reader.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"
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

data_line read_data_line(std::string_view line) {
  data_line read;
  std::string_view content = line.substr(0, line.size() - 1);
  if (content.ends_with('\r')) content.remove_suffix(1);
  if (content.empty()) {
    read.problem = "пустая строка";
    return read;
  }
  const record_parse parsed = parse_record(line, 0, read.fields);
  if (parsed.outcome == parse_outcome::broken) {
    read.problem = parsed.problem;
  } else if (parsed.outcome == parse_outcome::needs_more) {
    read.problem = "кавычка не закрыта до конца строки";
  } else {
    read.record = read_data_record(read.fields, read.problem);
  }
  if (!read.problem.empty()) read.fields.clear();
  return read;
}

std::string check_data_record(const std::vector<std::string>& fields) {
  std::string problem;
  read_data_record(fields, problem);
  return problem;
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

// Reading back for the broker.

namespace {

// A results file's header is a few titles; one longer than this is not a header.
constexpr std::size_t longest_header = 1 << 16;
// A statuses line: a number, three words and three number texts.
constexpr std::size_t longest_statuses_line = 256;
// The bytes of a line that its check covers: the whole of any good record.
constexpr std::size_t checked_bytes = 128;

// The last bytes of `bytes` that a check covers.
std::string_view last_bytes(std::string_view bytes) {
  return bytes.substr(bytes.size() - std::min(bytes.size(), checked_bytes));
}

// The check of a line that ends with `bytes`.
line_check check_of(std::string_view bytes) {
  const std::string_view tail = last_bytes(bytes);
  return {static_cast<std::uint32_t>(tail.size()), stable_hash(tail)};
}

// An open file from a folder others may write, or a failure naming it.
stdio_file open_to_read_back(const std::string& file) {
  opened_file opened = open_untrusted_for_reading(path_from_utf8(file));
  if (opened.problem != small_file_problem::none) {
    throw std::runtime_error(
        fmt::format("{}: не удаётся открыть: {}", printable(file), describe_file_problem(opened.problem, opened.error)));
  }
  return std::move(opened.file);
}

[[noreturn]] void fail_to_read(const std::string& file) {
  throw std::runtime_error(fmt::format("{}: не удаётся прочитать: {}", printable(file), describe(errno_code(errno))));
}

void seek_or_fail(std::FILE* input, const std::string& file, std::uint64_t offset) {
  if (const std::error_code failed = seek_file(input, offset)) {
    throw std::runtime_error(fmt::format("{}: не удаётся прочитать: {}", printable(file), describe(failed)));
  }
}

// Reads on from the file in chunks; false at its end.
bool read_more(std::FILE* input, const std::string& file, std::string& data) {
  char chunk[chunk_size];
  const std::size_t got = std::fread(chunk, 1, sizeof chunk, input);
  if (got == 0 && std::ferror(input)) fail_to_read(file);
  data.append(chunk, got);
  return got > 0;
}

// Whether the line that ended at `at.offset` when it was read is still there, as it was.
bool still_as_read(std::FILE* input, const std::string& file, const read_position& at) {
  if (at.offset == 0) return true;
  if (at.last.length == 0 || at.last.length > at.offset) return false;
  seek_or_fail(input, file, at.offset - at.last.length);
  std::string tail(at.last.length, '\0');
  if (std::fread(tail.data(), 1, tail.size(), input) != tail.size()) {
    if (std::ferror(input)) fail_to_read(file);
    return false;
  }
  return stable_hash(tail) == at.last.hash;
}

// Reads the header at the start of `input` into `titles` and moves `at` past it; false when it is
// not complete yet. Throws when it is not a results file's header.
bool read_header_at_start(std::FILE* input, const std::string& file, std::string& data, read_position& at,
                          column_titles& titles) {
  std::vector<std::string> fields;
  while (true) {
    std::size_t from = data.starts_with(utf8_bom) ? utf8_bom.size() : 0;
    const record_parse parsed = parse_record(data, from, fields);
    std::string problem;
    if (parsed.outcome == parse_outcome::complete) titles = read_header(fields, problem);
    if (parsed.outcome == parse_outcome::broken || !problem.empty() ||
        (parsed.outcome == parse_outcome::needs_more && data.size() > longest_header)) {
      throw std::runtime_error(fmt::format("{}: {}", printable(file), not_results_file));
    }
    if (parsed.outcome == parse_outcome::complete) {
      const std::string_view header(data.data(), parsed.end);
      at.offset = parsed.end;
      at.line = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\n'));
      at.last = check_of(header);
      data.erase(0, parsed.end);
      return true;
    }
    if (!read_more(input, file, data)) return false;
  }
}


// A statuses line as it was read: its record's number and the hash of its bytes (none in lines of
// three words, as they were kept before: their number is their place), and what it says.
struct statuses_read {
  std::size_t number = 0;
  std::optional<std::uint64_t> hash;
  record_statuses statuses;
};

// What a line of the statuses file holds (`lines` lines before it), or nullopt for a line that is
// not one.
std::optional<statuses_read> parse_statuses_line(std::string_view line, std::size_t lines) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(line.find(';', at), line.size());
    fields.push_back(line.substr(at, end - at));
    if (end == line.size()) break;
    at = end + 1;
  }
  statuses_read read{lines + 1, std::nullopt, {}};
  if (fields.size() == 8) {
    const auto whole = [](std::string_view digits, auto& number, int base) {
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
      return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    };
    std::uint64_t hash = 0;
    if (!whole(fields[0], read.number, 10) || fields[1].size() != 16 || !whole(fields[1], hash, 16)) return std::nullopt;
    read.hash = hash;
    fields.erase(fields.begin(), fields.begin() + 2);
  } else if (fields.size() != 3) {
    return std::nullopt;
  }
  for (std::size_t channel = 0; channel < 3; ++channel) {
    if (!status_of_word(fields[channel])) return std::nullopt;
    read.statuses.words[channel] = fields[channel];
  }
  if (fields.size() == 6) {
    read.statuses.currents.emplace();
    for (std::size_t channel = 0; channel < 3; ++channel) {
      std::optional<double> current;
      if (!parse_value(fields[channel + 3], current)) return std::nullopt;
      (*read.statuses.currents)[channel] = fields[channel + 3];
    }
  }
  return read;
}

// Reads the complete lines of `input` (after what `data` holds already) from `place` on, up to
// `most`: each is handed to `take` with the position after it (its text with its line end; nullopt
// for a line longer than `longest`, which is never held in memory), and `take` says whether it is
// consumed. A line not consumed, or not complete yet, ends the reading; `place` moves past the
// lines consumed. Whether the reading ended at the file's end within a line without its line end.
template <typename Take>
bool read_lines(std::FILE* input, const std::string& file, std::size_t longest, std::size_t most, read_position& place,
                std::string data, Take take) {
  std::size_t at = 0;             // where the next line begins in `data`
  std::size_t searched = 0;       // no line end in `data` before this
  std::uint64_t skipped_size = 0;  // within a line too long to hold: its bytes passed over so far
  std::string skipped;            // and the last of them
  bool more = true;
  for (std::size_t taken = 0; taken < most;) {
    const std::size_t end = data.find('\n', std::max(at, searched));
    if (end == std::string::npos) {
      data.erase(0, at);
      at = 0;
      if (data.size() > longest) {
        skipped = std::string(last_bytes(skipped + data));
        skipped_size += data.size();
        data.clear();
      }
      searched = data.size();
      if (!more || !(more = read_more(input, file, data))) return !data.empty() || skipped_size > 0;
      continue;
    }
    const std::string_view line(data.data() + at, end + 1 - at);
    const bool skipping = skipped_size > 0;
    read_position after = place;
    after.offset += skipped_size + line.size();
    ++after.line;
    ++after.records;
    after.last = skipping ? check_of(last_bytes(skipped + std::string(line))) : check_of(line);
    if (!take(skipping || line.size() > longest ? std::nullopt : std::optional(line), after)) return false;
    place = after;
    ++taken;
    skipped_size = 0;
    skipped.clear();
    at = end + 1;
  }
  return false;
}

// Gives the good records of `lines` their statuses from the statuses file beside `file`, read from
// `place`'s statuses offset on over the lines of records up to the last of them; a record whose
// line is missing or bad has none. Moves that offset (and its count of lines) past the lines read.
// A statuses file that cannot be read (none, a link, a FIFO) gives none at all.
void read_statuses(const std::string& file, std::vector<read_back_line>& lines, read_position& place) {
  if (lines.empty()) return;
  opened_file opened = open_untrusted_for_reading(path_from_utf8(statuses_file_of(file)));
  if (opened.problem != small_file_problem::none || seek_file(opened.file.get(), place.statuses_offset)) return;
  read_position at{place.statuses_offset, place.statuses_lines};
  auto line = lines.begin();
  const std::size_t last = lines.back().number;
  const auto take = [&](std::optional<std::string_view> text, const read_position&) {
    if (!text) return true;
    text->remove_suffix(text->ends_with("\r\n") ? 2 : 1);
    const std::optional<statuses_read> parsed = parse_statuses_line(*text, at.line);
    if (!parsed) return true;
    // A line of a later record stays for the next reading.
    if (parsed->number > last) return false;
    while (line != lines.end() && line->number < parsed->number) ++line;
    if (line != lines.end() && line->number == parsed->number && line->problem.empty() &&
        (!parsed->hash || parsed->hash == line->hash)) {
      line->statuses = parsed->statuses;
    }
    return true;
  };
  read_lines(opened.file.get(), file, longest_statuses_line, SIZE_MAX, at, {}, take);
  place.statuses_offset = at.offset;
  place.statuses_lines = at.line;
}

}  // namespace

records_read read_back_records(const std::string& file, const read_position& from, std::size_t most) {
  const stdio_file input = open_to_read_back(file);
  records_read result;
  result.next = from;
  if (!still_as_read(input.get(), file, from)) {
    result.changed = true;
    return result;
  }
  seek_or_fail(input.get(), file, from.offset);
  std::string data;
  if (from.offset == 0) {
    column_titles titles;
    if (!read_header_at_start(input.get(), file, data, result.next, titles)) return result;
    result.titles = titles;
  }
  const auto take = [&](std::optional<std::string_view> line, const read_position& after) {
    read_back_line back;
    back.number = after.records;
    back.line = after.line;
    if (line) {
      data_line read = read_data_line(*line);
      back.fields = std::move(read.fields);
      back.problem = std::move(read.problem);
      if (back.problem.empty()) back.hash = stable_hash(*line);
    } else {
      back.problem = fmt::format("строка длиннее {} байт", longest_record_line);
    }
    back.after = after;
    result.lines.push_back(std::move(back));
    return true;
  };
  result.unfinished = read_lines(input.get(), file, longest_record_line, most, result.next, std::move(data), take);
  // Each line's position keeps the statuses file's place from before this reading: a reading
  // that goes on from there passes over the lines of the records before it.
  read_statuses(file, result.lines, result.next);
  return result;
}

column_titles read_back_titles(const std::string& file) {
  const records_read header = read_back_records(file, {}, 0);
  if (!header.titles) throw std::runtime_error(fmt::format("{}: {}", printable(file), not_results_file));
  return *header.titles;
}

bool begins_as_results_file(std::FILE* input) {
  std::string data;
  read_position at;
  column_titles titles;
  try {
    return !seek_file(input, 0) && read_header_at_start(input, "", data, at, titles);
  } catch (const std::runtime_error&) {
    return false;
  }
}

read_position position_at_end(const std::string& file, const read_position& from) {
  const stdio_file input = open_to_read_back(file);
  read_position at = from;
  std::string data;
  seek_or_fail(input.get(), file, from.offset);
  if (from.offset == 0) {
    column_titles titles;
    if (!read_header_at_start(input.get(), file, data, at, titles)) return at;
  }
  std::uint64_t data_offset = at.offset;  // where `data` begins in the file
  std::uint64_t line_start = at.offset;   // where the last complete line begins
  do {
    for (const char* p = data.data(); (p = static_cast<const char*>(std::memchr(p, '\n', data.data() + data.size() - p)));
         ++p) {
      line_start = at.offset;
      at.offset = data_offset + static_cast<std::uint64_t>(p - data.data()) + 1;
      ++at.line;
      ++at.records;
    }
    data_offset += data.size();
    data.clear();
  } while (read_more(input.get(), file, data));
  if (at.offset == from.offset) return at;
  // The check of the last line, read back from where it ends.
  const std::uint64_t length = std::min<std::uint64_t>(checked_bytes, at.offset - line_start);
  seek_or_fail(input.get(), file, at.offset - length);
  std::string tail(static_cast<std::size_t>(length), '\0');
  if (std::fread(tail.data(), 1, tail.size(), input.get()) != tail.size()) fail_to_read(file);
  at.last = check_of(tail);
  return at;
}
