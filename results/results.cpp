#include "results/results.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "text/text.h"

namespace {

constexpr std::string_view short_of_descriptors_words = "в системе открыто слишком много файлов";

char* fill(char* out, std::size_t count, char c) {
  std::memset(out, c, count);
  return out + count;
}

char* copy(char* out, const char* from, std::size_t count) {
  std::memcpy(out, from, count);
  return out + count;
}

// Lays out digits d1..dn with decimal exponent e, as in d1.d2...dn x 10^e.
char* lay_out_number(char* out, const char* digits, int n, int e) {
  if (e < -4 || e >= 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = copy(out, digits + 1, n - 1);
    }
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    const int magnitude = std::abs(e);
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (e >= n - 1) {
    out = copy(out, digits, n);
    out = fill(out, e - n + 1, '0');
    return copy(out, ".0", 2);
  }
  if (e >= 0) {
    out = copy(out, digits, e + 1);
    *out++ = '.';
    return copy(out, digits + e + 1, n - e - 1);
  }
  out = copy(out, "0.", 2);
  out = fill(out, -e - 1, '0');
  return copy(out, digits, n);
}

std::string format_time(const std::tm& time, const char* layout) {
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, layout, &time);
  return std::string(text, length);
}

std::string_view failed_action(write_step step, write_mode mode) {
  // A new file that could not be written in full is removed again: it was not created.
  if (mode == write_mode::create_new) {
    return step == write_step::sync_folder ? "файл создан, но запись о нём в папке не сохранена на диск"
                                           : "не удалось создать файл";
  }
  switch (step) {
    case write_step::open:
      return "не удалось открыть файл для записи";
    case write_step::cut_back:
      return "не удалось дописать запись, и её часть осталась в файле";
    case write_step::flush:
      return "не удалось сохранить запись на диск";
    case write_step::close:
      return "не удалось закрыть файл";
    default:
      return "не удалось дописать запись";
  }
}

// What a durable write of a results file came to, when it did not fail.
enum class written { yes, held, name_taken, short_of_descriptors };

// Writes `bytes` durably with the file's writer: written, or held by another program, or (a new
// file) its name taken, or the system short of file handles for now: then nothing was written.
// Throws naming the file, the step and the reason on any other failure; a results file that is gone
// is not made again (it would have no header), and is not a failure of the disk either: a person
// can go on in a new file.
written write_durably(const csv_file& file, const std::string& path, std::string_view bytes, write_mode mode) {
  const write_result result = file.write(path, bytes, mode);
  if (result.gone) {
    throw std::runtime_error(fmt::format("{}: файла больше нет: его удалили или переместили во время записи", path));
  }
  if (result.failed == write_step::open && is_short_of_descriptors(result.error)) return written::short_of_descriptors;
  if (result.failed != write_step::none) {
    throw results_file_error(
        fmt::format("{}: {}: {}", path, failed_action(result.failed, mode), describe(result.error)));
  }
  if (result.busy) return written::held;
  return result.name_taken ? written::name_taken : written::yes;
}

// Creates a new file holding `bytes` under the name `stem` + ".csv", or when something of that
// name exists already (an earlier file, a link) under the first free one of stem + `separator` +
// "2" + ".csv", "3" and so on; the name it took. Throws results_file_unavailable while the system
// is short of file handles.
std::string create_under_free_name(const csv_file& file, const std::string& stem, std::string_view separator,
                                   std::string_view bytes) {
  for (int attempt = 1;; ++attempt) {
    const std::string name = stem + (attempt > 1 ? fmt::format("{}{}", separator, attempt) : "") + ".csv";
    const written outcome = write_durably(file, name, bytes, write_mode::create_new);
    if (outcome == written::short_of_descriptors) {
      throw results_file_unavailable(fmt::format("{}: не удалось создать файл: {}", name, short_of_descriptors_words));
    }
    if (outcome == written::yes) return name;
  }
}

// Appends the records waiting in `file`, then `more`, in one write: whether they reached the file,
// and if not, why (nothing was written).
written append_waiting_records(csv_file& file, std::string_view more = {}) {
  const written outcome = write_durably(file, file.name, file.waiting + std::string(more), write_mode::append);
  if (outcome == written::yes) file.waiting.clear();
  return outcome;
}

// Shows the record that no file took, so that it is not lost.
void show_unwritten_record(csv_file& file, const say_function& say) {
  if (file.unwritten.empty()) return;
  std::string_view record = file.unwritten;
  if (record.ends_with("\r\n")) record.remove_suffix(2);
  say(fmt::format("Запись последнего цикла не сохранена в файл: {}", record));
  file.unwritten.clear();
}

// Writes the header and the waiting records to a new file beside the results file; its name:
// "results_2025-01-31_14-05-09.csv" -> "results_2025-01-31_14-05-09_continued.csv", numbered
// ("…_continued-2.csv") when that exists already.
std::string write_continuation_file(const csv_file& file) {
  const std::string stem = file.name.ends_with(".csv") ? file.name.substr(0, file.name.size() - 4) : file.name;
  return create_under_free_name(file, stem + "_continued", "-", csv_record(file.titles) + file.waiting);
}

// Retries the append of the waiting records for up to `patience` while asking the operator to
// close the file; then writes them to a continuation file. Throws when neither can be written.
void wait_for_busy_file(csv_file& file, std::chrono::seconds patience, const say_function& say) {
  say(fmt::format("Файл {} открыт в другой программе. Записей в очереди: {}. Закройте файл: программа ждёт до {} с.",
                  file.name, count_waiting_records(file), patience.count()));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (append_waiting_records(file) != written::yes) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string continuation = write_continuation_file(file);
      say(fmt::format("Файл {} по-прежнему занят. Записи из очереди ({}) сохранены в новый файл {}.", file.name,
                      count_waiting_records(file), continuation));
      file.waiting.clear();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  say(fmt::format("Записи из очереди дописаны в файл {}.", file.name));
}

// Appends the records another program kept out of the file: at once if it lets go, else as
// wait_for_busy_file does; as a last resort they are said themselves, to the console.
void save_queued_records(csv_file& file, std::chrono::seconds patience, const say_function& say) {
  if (file.waiting.empty()) return;
  try {
    if (append_waiting_records(file) == written::yes) {
      say(fmt::format("Записи из очереди дописаны в файл {}.", file.name));
      return;
    }
    wait_for_busy_file(file, patience, say);
  } catch (const std::exception& e) {
    std::string_view records = file.waiting;
    records.remove_suffix(1);  // the last record's line feed: the said line ends with one
    say(fmt::format("Не удалось сохранить записи из очереди ({}): {}. Вот они:\n{}", count_waiting_records(file),
                    e.what(), records));
    file.waiting.clear();
  }
}

}  // namespace

namespace {

// The number text of `value` with the shortest digits that read back as the same `Float`.
template <typename Float>
char* write_shortest_text(char* out, Float value) {
  if (std::isnan(value)) return copy(out, "nan", 3);
  if (std::signbit(value)) *out++ = '-';
  if (std::isinf(value)) return copy(out, "inf", 3);

  // Shortest round-trip digits in the form d[.ddd]e±XX, read back and laid out our way.
  char scientific[max_number_text];
  const char* end =
      std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific).ptr;
  const char* exponent_mark = static_cast<const char*>(std::memchr(scientific, 'e', end - scientific));
  char digits[20];
  int n = 0;
  for (const char* p = scientific; p != exponent_mark; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int e = 0;
  std::from_chars(exponent_mark + (exponent_mark[1] == '+' ? 2 : 1), end, e);
  return lay_out_number(out, digits, n, e);
}

}  // namespace

char* write_number_text(char* out, double value) {
  return write_shortest_text(out, value);
}

std::string format_number(double value) {
  char text[max_number_text];
  return std::string(text, write_number_text(text, value));
}

std::string format_float32(float value) {
  char text[max_number_text];
  return std::string(text, write_shortest_text(text, value));
}

std::tm to_local_time(std::time_t moment) {
  return local_time_of(moment);
}

std::tm current_local_time() {
  // The precise clock: time() may lag it by a few milliseconds (glibc reads a coarse one), and a
  // cycle that starts on a whole second must carry that second.
  return to_local_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::string format_time_stamp(const std::tm& time) {
  return format_time(time, "%Y-%m-%d %H:%M:%S");
}

std::string format_file_name_time(const std::tm& time) {
  return format_time(time, "%Y-%m-%d_%H-%M-%S");
}

long long civil_seconds(const std::tm& time) {
  using namespace std::chrono;
  const sys_days day{year{time.tm_year + 1900} / (time.tm_mon + 1) / time.tm_mday};
  return day.time_since_epoch().count() * 86400LL + time.tm_hour * 3600LL + time.tm_min * 60LL + time.tm_sec;
}

std::string format_iso_time(const std::tm& time) {
  // The local fields read as if they were UTC, less the very moment: the offset of local time.
  const long long offset = civil_seconds(time) - static_cast<long long>(unix_time_of(time));
  const long long minutes = (offset < 0 ? -offset : offset) / 60;
  return format_time(time, "%Y-%m-%dT%H:%M:%S") +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string format_duration(long long seconds) {
  if (seconds < 60) return fmt::format("{} с", seconds);
  if (seconds < 3600) return fmt::format("{} мин {} с", seconds / 60, seconds % 60);
  return fmt::format("{} ч {} мин {} с", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(";\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csv_record(std::span<const std::string> fields) {
  std::string record;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) record += ';';
    record += csv_field(fields[i]);
  }
  record += "\r\n";
  return record;
}

std::vector<std::string> data_record_fields(const std::tm& time, const channel_values& values) {
  std::vector<std::string> fields{format_time_stamp(time)};
  for (const std::optional<double>& value : values) fields.push_back(value ? format_number(*value) : "");
  return fields;
}

std::string csv_data_record(const std::tm& time, const channel_values& values) {
  return csv_record(data_record_fields(time, values));
}

column_titles titles_of(const std::array<sensor_name, 3>& names) {
  column_titles titles{"Date Time"};
  for (int channel = 1; channel <= 3; ++channel) {
    const sensor_name& name = names[channel - 1];
    titles[channel] = fmt::format("Ch{}: {}, {}", channel, name.value, name.units);
  }
  return titles;
}

std::string results_file_stem(const std::tm& start, const module& unit) {
  const std::string name = module_name(unit);
  return "results_" + format_file_name_time(start) + (name.empty() ? "" : "_" + name);
}

bool is_results_file_name(std::string_view name) {
  return name.starts_with("results_") && name.ends_with(".csv");
}

bool is_plain_results_name(std::string_view name) {
  return is_results_file_name(name) && name.find_first_of("/\\\r\n") == std::string_view::npos;
}

std::vector<std::string> regular_files_named(const std::function<bool(const std::string&)>& wanted) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    const std::string name = utf8_path(entry.path().filename());
    if (wanted(name) && entry.symlink_status(error).type() == std::filesystem::file_type::regular) {
      files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

void remove_leftover_temporaries(const std::function<bool(const std::string&)>& wanted) {
  for (const std::string& name : regular_files_named([&](const std::string& name) {
         const std::optional<std::string> target = target_of_temporary(name);
         return target && wanted(*target);
       })) {
    remove_file(path_from_utf8(name));
  }
}

std::optional<std::string> module_of_results_file(std::string_view name) {
  constexpr std::string_view start = "results_";
  constexpr std::size_t time_length = std::string_view("2025-01-31_14-05-09").size();
  if (!is_results_file_name(name) || name.size() < start.size() + time_length) return std::nullopt;
  // After the time: "_" and the module's name ("id2", "boiler-id1"), then perhaps "_" and more
  // ("_1" when the name was taken).
  static const std::regex named(R"(_((?:[A-Za-z0-9_-]{1,32}-)?id[0-9]{1,3})(?:_[^.]*)?\.csv)");
  const std::string rest(name.substr(start.size() + time_length));
  std::smatch found;
  if (!std::regex_match(rest, found, named)) return std::nullopt;
  return found[1].str();
}

csv_file create_csv_file(const column_titles& titles, const std::string& stem) {
  csv_file file;
  file.titles = titles;
  file.preferred_name = stem + ".csv";
  file.name = create_under_free_name(file, stem, "_", csv_record(file.titles));
  return file;
}

namespace {

// Appends the data record `record` as write_csv_file does.
std::string append_record(csv_file& file, const std::string& record) {
  ++file.records;
  written outcome = written::yes;
  try {
    outcome = append_waiting_records(file, record);
  } catch (...) {
    // Not a file held by another program: the record does not join the queue.
    file.unwritten = record;
    throw;
  }
  if (outcome == written::yes) {
    if (!std::exchange(file.shortage_said, false)) return {};
    return fmt::format("Файл {} снова открывается: записи из очереди дописаны в него по порядку.", file.name);
  }
  file.waiting += record;
  if (outcome == written::short_of_descriptors) {
    if (std::exchange(file.shortage_said, true)) return {};
    return fmt::format("Файл {} сейчас не открыть: {}. Записи ждут в памяти по порядку и будут дописаны, как только "
                       "файл откроется.",
                       file.name, short_of_descriptors_words);
  }
  return fmt::format(
      "Файл {} открыт в другой программе (например, в Excel). Записей в очереди: {}. Закройте файл в той "
      "программе, и они будут дописаны по порядку.",
      file.name, count_waiting_records(file));
}

}  // namespace

std::string write_csv_file(csv_file& file, const std::tm& time, const channel_values& values) {
  return append_record(file, csv_data_record(time, values));
}

std::string_view status_word(channel_status status) {
  switch (status) {
    case channel_status::ok:
      return "ok";
    case channel_status::under:
      return "under";
    case channel_status::over:
      return "over";
    case channel_status::fault_low:
      return "fault_low";
    case channel_status::fault_high:
      return "fault_high";
    case channel_status::none:
      break;
  }
  return "none";
}

std::optional<channel_status> status_of_word(std::string_view word) {
  for (const channel_status status : {channel_status::ok, channel_status::under, channel_status::over,
                                      channel_status::fault_low, channel_status::fault_high, channel_status::none}) {
    if (word == status_word(status)) return status;
  }
  return std::nullopt;
}

std::string statuses_file_of(const std::string& results_file) {
  return "." + results_file + ".status";
}

record_statuses statuses_of_cycle(const channel_statuses& statuses, const currents& measured) {
  record_statuses texts;
  texts.currents.emplace();
  for (std::size_t channel = 0; channel < 3; ++channel) {
    texts.words[channel] = status_word(statuses[channel]);
    if (measured[channel]) (*texts.currents)[channel] = format_float32(static_cast<float>(*measured[channel]));
  }
  return texts;
}

std::string statuses_line(std::size_t number, std::string_view record, const channel_statuses& statuses,
                          const currents& measured) {
  const record_statuses texts = statuses_of_cycle(statuses, measured);
  std::string line = fmt::format("{};{:016x}", number, stable_hash(record));
  for (const std::string& word : texts.words) line += ";" + word;
  for (const std::string& current : *texts.currents) line += ";" + current;
  return line + "\r\n";
}

void keep_statuses(csv_file& file) {
  const std::string name = statuses_file_of(file.name);
  const write_result made = write_file_durably(path_from_utf8(name), "", write_mode::create_new);
  if (made.failed == write_step::none && !made.name_taken) file.statuses_file = name;
}

std::string write_cycle(csv_file& file, const cycle& reading) {
  const std::string record = csv_data_record(reading.time, reading.values);
  if (!file.statuses_file.empty()) {
    // Before the record, not waited for on stable storage: whoever publishes the record syncs the
    // line first. While the system is short of file handles the line waits, with its record; a line
    // that cannot be written for any other reason is left out.
    file.statuses_waiting += statuses_line(file.records + 1, record, reading.status, reading.measured);
    const write_result written_line = append_to_file(path_from_utf8(file.statuses_file), file.statuses_waiting);
    if (written_line.failed != write_step::open || !is_short_of_descriptors(written_line.error)) {
      file.statuses_waiting.clear();
    }
  }
  return append_record(file, record);
}

std::size_t count_waiting_records(const csv_file& file) {
  // Each data record ends with the only line feed it holds.
  return static_cast<std::size_t>(std::count(file.waiting.begin(), file.waiting.end(), '\n'));
}

void save_waiting_records(csv_file& file, std::chrono::seconds patience, const say_function& say) {
  save_queued_records(file, patience, say);
  show_unwritten_record(file, say);
}
