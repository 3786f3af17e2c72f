/*
 * Turns times and channel values into text and stores them as semicolon-separated records in a
 * results file. create_csv_file has to come first: it takes the titles from the settings, names
 * the file after the current local time and writes the title record, replacing a file of that
 * name. write_csv_file then adds one record per call: csv_data_record formats the fields,
 * csv_record quotes and joins them, and write_file_durably stores the bytes. Nothing stays open
 * between calls, so the file name is all a caller has to keep.
 */
#include "record/record.h"

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include "settings/settings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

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
  // Outside -4 <= e < 16 the exponent form is used: digits "15" with e = 20 give "1.5e+20", and
  // "1" with e = -5 gives "1e-05".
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
  // No digit falls after the point: "12" with e = 3 gets 3 - 2 + 1 = 2 zeros and becomes "1200.0".
  if (e >= n - 1) {
    out = copy(out, digits, n);
    out = fill(out, e - n + 1, '0');
    return copy(out, ".0", 2);
  }
  // The point falls inside the digits: "1234" with e = 1 splits after e + 1 = 2 digits into
  // "12.34".
  if (e >= 0) {
    out = copy(out, digits, e + 1);
    *out++ = '.';
    return copy(out, digits + e + 1, n - e - 1);
  }
  // Only negative exponents down to -4 get here: "5" with e = -3 gets two zeros and becomes
  // "0.005".
  out = copy(out, "0.", 2);
  out = fill(out, -e - 1, '0');
  return copy(out, digits, n);
}

std::string format_time(const std::tm& time, const char* layout) {
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, layout, &time);
  return std::string(text, length);
}

// Writes `bytes` to `path` in one write and flushes them to stable storage before closing.
// When appending, a write that fails part way is cut back so no partial record stays behind.
#ifdef _WIN32
[[noreturn]] void fail_file(const std::string& path, const char* action) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path + ": " + action);
}

void write_file_durably(const std::string& path, std::string_view bytes, bool append) {
  HANDLE file = CreateFileA(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail_file(path, "cannot open");
  std::unique_ptr<void, decltype(&CloseHandle)> owner(file, &CloseHandle);
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written != bytes.size()) {
    fail_file(path, "cannot write");
  }
  if (!FlushFileBuffers(file)) fail_file(path, "cannot flush to storage");
}
#else
[[noreturn]] void fail_file(const std::string& path, const char* action, int error) {
  throw std::system_error(error, std::generic_category(), path + ": " + action);
}

void write_file_durably(const std::string& path, std::string_view bytes, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd == -1) fail_file(path, "cannot open", errno);
  const auto close_fd = [](const int* open_fd) { ::close(*open_fd); };
  // Closes the descriptor on every throw below.
  std::unique_ptr<int, decltype(close_fd)> owner(&fd, close_fd);

  struct stat before {};
  // The size before the write is the length to cut back to if only part of the record gets out.
  if (::fstat(fd, &before) == -1) fail_file(path, "cannot examine", errno);
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  if (written != static_cast<ssize_t>(bytes.size())) {
    // A short write sets no errno, so it is reported as a full disk; errno is saved before
    // ftruncate can overwrite it.
    const int error = written == -1 ? errno : ENOSPC;
    if (written > 0 && ::ftruncate(fd, before.st_size) == -1) {
      fail_file(path, "cannot write, and the partial record could not be removed", error);
    }
    fail_file(path, "cannot write", error);
  }
  if (::fsync(fd) == -1) fail_file(path, "cannot flush to storage", errno);
  // Ownership is given up so that close runs once, here, where its result can still be reported.
  owner.release();
  if (::close(fd) == -1) fail_file(path, "cannot close", errno);
}
#endif

}  // namespace

// Returns the end of the text and adds no terminating null. NaN is handled before the sign, so it
// never gets a minus, while negative zero becomes "-0.0".
char* write_number_text(char* out, double value) {
  if (std::isnan(value)) return copy(out, "nan", 3);
  if (std::signbit(value)) *out++ = '-';
  if (std::isinf(value)) return copy(out, "inf", 3);

  // Shortest round-trip digits in the form d[.ddd]e±XX, read back and laid out our way.
  char scientific[max_number_text];
  const char* end =
      std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific).ptr;
  const char* exponent_mark = static_cast<const char*>(std::memchr(scientific, 'e', end - scientific));
  // The shortest round-trip form of a double has at most 17 digits.
  char digits[20];
  int n = 0;
  for (const char* p = scientific; p != exponent_mark; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int e = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is left for it to parse.
  std::from_chars(exponent_mark + (exponent_mark[1] == '+' ? 2 : 1), end, e);
  return lay_out_number(out, digits, n, e);
}

std::string format_number(double value) {
  char text[max_number_text];
  return std::string(text, write_number_text(text, value));
}

std::tm to_local_time(std::time_t moment) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &moment);
#else
  localtime_r(&moment, &local);
#endif
  return local;
}

std::tm current_local_time() {
  return to_local_time(std::time(nullptr));
}

std::string format_time_stamp(const std::tm& time) {
  return format_time(time, "%Y-%m-%d %H:%M:%S");
}

// Uses hyphens in the time because Windows file names cannot contain colons.
std::string format_file_name_time(const std::tm& time) {
  return format_time(time, "%Y-%m-%d_%H-%M-%S");
}

std::string csv_field(std::string_view text) {
  // Only a separator, quote or line break forces quoting; a;"b" becomes "a;""b""".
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

std::string csv_data_record(const std::tm& time, const channel_values& values) {
  // A channel without a value keeps its empty string, so later columns do not shift:
  // "time;1.5;;2.0".
  std::array<std::string, 4> fields{format_time_stamp(time)};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) fields[i + 1] = format_number(*values[i]);
  }
  return csv_record(fields);
}

column_titles read_column_titles(const nlohmann::json& config) {
  column_titles titles{"Date Time"};
  // Index 0 is the time column, so channel numbers serve directly as indexes.
  for (int channel = 1; channel <= 3; ++channel) {
    const std::string sensor = fmt::format("current_sensors/sensor{}", channel);
    titles[channel] = fmt::format("Ch{}: {}, {}", channel, lookup_string(config, sensor + "/value"),
                                  lookup_string(config, sensor + "/units"));
  }
  return titles;
}

csv_file create_csv_file() {
  csv_file file{.name = {}, .titles = read_column_titles(read_config())};
  file.name = "results_" + format_file_name_time(current_local_time()) + ".csv";
  write_file_durably(file.name, csv_record(file.titles), false);
  return file;
}

void write_csv_file(const std::string& name, const std::tm& time, const channel_values& values) {
  write_file_durably(name, csv_data_record(time, values), true);
}
