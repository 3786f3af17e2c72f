#include "mqtt/queue.h"

#include <fmt/core.h>

#include <algorithm>

#include "platform/platform.h"
#include "results/results.h"
#include "text/text.h"

namespace {

// A mark is a few short lines.
constexpr std::size_t mark_limit = 4096;
constexpr std::string_view file_key = "file ";
constexpr std::string_view record_key = "record ";
// Records read from a file at a time while counting.
constexpr std::size_t counting_batch = 10000;

// FNV-1a, 64 bits: a name for a url and a topic that stays the same from run to run.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The value of the line that begins with `key` in `text`, or empty.
std::string line_value(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    at = end + 1;
  }
  return {};
}

// Whether `name` is a plain results file name: no folder in it, nothing a mark could lead astray with.
bool is_plain_results_name(const std::string& name) {
  return is_results_file_name(name) && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

std::string statuses_file_of(const std::string& results_file) {
  return "." + results_file + ".status";
}

std::filesystem::path mark_path(const mqtt_settings& settings, const module& unit) {
  const std::string broker =
      fmt::format("{}://{}:{}\n{}", settings.tls ? "mqtts" : "mqtt", settings.host, settings.port, settings.topic);
  return fmt::format(".kalmeno-mqtt-{}-{:016x}.mark", unit.id, name_hash(broker));
}

std::optional<record_position> read_mark(const std::filesystem::path& path) {
  const small_file mark = read_small_file(path, mark_limit);
  if (mark.problem != small_file_problem::none) return std::nullopt;
  record_position position;
  position.file = line_value(mark.text, file_key);
  const std::string number = line_value(mark.text, record_key);
  if (!is_plain_results_name(position.file) || number.empty() ||
      number.find_first_not_of("0123456789") != std::string::npos || number.size() > 18) {
    return std::nullopt;
  }
  position.number = std::stoull(number);
  return position;
}

std::error_code write_mark(const std::filesystem::path& path, const record_position& mark, const std::string& about) {
  const std::string text = fmt::format("{}\n{}{}\n{}{}\n", about, file_key, mark.file, record_key, mark.number);
  const std::filesystem::path fresh = path.string() + fmt::format(".{:016x}.new", unpredictable_number());
  const write_result written = write_file_durably(fresh, text, write_mode::create_new);
  if (written.failed != write_step::none) return written.error;
  if (written.name_taken) return errno_code(EEXIST);
  if (const std::error_code replaced = replace_file_durably(fresh, path)) {
    remove_file(fresh);
    return replaced;
  }
  return {};
}

std::vector<std::string> results_files_of(const module& unit) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    const std::string name = utf8_path(entry.path().filename());
    if (!is_results_file_name(name) || !entry.is_regular_file(error)) continue;
    const std::optional<int> named = module_of_results_file(name);
    if (unit.one_of_several ? named == unit.id : !named) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

queue_cursor cursor_after(const record_position& mark) {
  queue_cursor cursor{mark.file, 0, 0, {}, 0, 0};
  while (cursor.number < mark.number) {
    if (take_records(cursor, std::min(counting_batch, mark.number - cursor.number)).empty()) break;
  }
  return cursor;
}

// Reads the statuses of the records `taken` (the newest ones of the cursor's file), a line each,
// from its statuses file where it has their lines; a record without one has none.
void read_statuses(queue_cursor& cursor, std::vector<queued_record>& taken) {
  if (taken.empty()) return;
  const std::size_t first = taken.front().position.number;
  if (cursor.status_lines + 1 != first) return;  // the lines lag behind: none of these have one
  records_read lines;
  try {
    lines = read_records_from(path_from_utf8(statuses_file_of(cursor.file)), cursor.status_offset, taken.size());
  } catch (const std::exception&) {
    return;  // no statuses file (an older recording), or one that cannot be read
  }
  for (std::size_t i = 0; i < lines.records.size(); ++i) taken[i].status = std::move(lines.records[i]);
  cursor.status_offset = lines.next;
  cursor.status_lines += lines.records.size();
}

std::vector<queued_record> take_records(queue_cursor& cursor, std::size_t most) {
  std::vector<queued_record> taken;
  if (cursor.file.empty() || most == 0) return taken;
  const bool header_first = cursor.offset == 0;
  const records_read read =
      read_records_from(path_from_utf8(cursor.file), cursor.offset, most + (header_first ? 1 : 0));
  auto record = read.records.begin();
  if (header_first) {
    if (record == read.records.end()) return taken;
    if (record->size() != cursor.titles.size()) {
      throw std::runtime_error(printable(cursor.file) + ": первая строка не заголовок файла результатов");
    }
    std::copy(record->begin(), record->end(), cursor.titles.begin());
    ++record;
  }
  for (; record != read.records.end(); ++record) {
    ++cursor.number;
    taken.push_back({{cursor.file, cursor.number}, cursor.titles, std::move(*record), std::nullopt});
  }
  cursor.offset = read.next;
  read_statuses(cursor, taken);
  return taken;
}

std::string file_after(const std::vector<std::string>& files, const std::string& file) {
  const auto later = std::upper_bound(files.begin(), files.end(), file);
  return later == files.end() ? std::string() : *later;
}

std::size_t count_records_after(const record_position& mark, const std::vector<std::string>& files) {
  std::size_t waiting = 0;
  for (const std::string& file : files) {
    if (file < mark.file) continue;
    queue_cursor cursor{file, 0, 0, {}, 0, 0};
    try {
      while (!take_records(cursor, counting_batch).empty()) {
      }
    } catch (const std::exception&) {
      // A file that cannot be read holds nothing that could be sent either.
    }
    waiting += file == mark.file ? cursor.number - std::min(cursor.number, mark.number) : cursor.number;
  }
  return waiting;
}
