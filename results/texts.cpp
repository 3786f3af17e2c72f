// The exact text forms of numbers, times and channel statuses, both ways, and the record of a
// cycle made from them once for every output.
#include "results/texts.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "text/text.h"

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


bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  const char* begin = text.data() + at;
  const auto [end, error] = std::from_chars(begin, begin + count, value);
  return error == std::errc() && end == begin + count;
}

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Whether `text` is a number as JSON writes one: an optional minus, an integer part without
// leading zeros, an optional fraction and an optional exponent. Every number text is one.
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > first;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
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

record_statuses statuses_of_cycle(const channel_statuses& statuses, const currents& measured) {
  record_statuses texts;
  texts.currents.emplace();
  for (std::size_t channel = 0; channel < 3; ++channel) {
    texts.words[channel] = status_word(statuses[channel]);
    if (measured[channel]) (*texts.currents)[channel] = format_float32(static_cast<float>(*measured[channel]));
  }
  return texts;
}

cycle_record make_cycle_record(const cycle& reading, std::size_t number) {
  std::vector<std::string> fields = data_record_fields(reading.time, reading.values);
  std::string line = csv_record(fields);
  return {reading, number, std::move(fields), std::move(line), statuses_of_cycle(reading.status, reading.measured),
          unix_time_of(reading.time)};
}

std::uint64_t stable_hash(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

bool parse_value(std::string_view text, std::optional<double>& value) {
  if (text.empty()) {
    value.reset();
    return true;
  }
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (!is_json_number(text) || error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) {
    return false;
  }
  value = number;
  return true;
}

std::time_t unix_time_of(const std::tm& local) {
  // The offset from UTC changes only on a whole minute: it is asked of the system (mktime, which
  // looks at the time zone's file every time) once per minute of local time and time zone, and kept.
  // Only trivially destructible values are kept per thread: under MinGW a thread_local with a
  // destructor (a std::string) is destroyed after its storage was freed when a thread ends.
  // A zone setting longer than the kept text is asked of the system every time.
  thread_local long long known_minute = -1;
  thread_local long long known_offset = 0;
  thread_local std::array<char, 256> known_zone{};
  thread_local std::size_t known_zone_size = known_zone.size();  // none kept yet
  const char* zone_setting = std::getenv("TZ");
  const std::string_view zone = zone_setting ? zone_setting : "";
  const long long civil = civil_seconds(local);
  const long long minute = civil - ((civil % 60) + 60) % 60;
  const bool same_zone = zone == std::string_view(known_zone.data(), std::min(known_zone_size, known_zone.size())) &&
                         known_zone_size < known_zone.size();
  if (minute != known_minute || !same_zone) {
    std::tm start = local;
    start.tm_sec = 0;
    start.tm_isdst = -1;
    const std::time_t moment = std::mktime(&start);
    if (moment == static_cast<std::time_t>(-1)) return moment;
    known_minute = minute;
    known_zone_size = std::min(zone.size(), known_zone.size());
    std::copy_n(zone.data(), known_zone_size, known_zone.data());
    known_offset = minute - static_cast<long long>(moment);
  }
  return static_cast<std::time_t>(civil - known_offset);
}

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
