// The exact text forms the results files hold, both ways: numbers, times, the semicolon-separated
// record, the channel statuses; and a cycle's record made from them once, for every output.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "settings/settings.h"

// Longest number text: sign, 17 digits, point, "e-308".
inline constexpr std::size_t max_number_text = 32;

// Writes the number text of `value` at `out` (room for max_number_text chars) and returns its end:
// shortest round-trip digits, positional for exponents -4..15 ("50.0", "0.0001"), otherwise
// exponent form ("1e+16", "1.5e-07"); "-0.0", "inf", "-inf", "nan".
char* write_number_text(char* out, double value);
std::string format_number(double value);
// The number text of a float32 with the shortest digits that read back as that float32: a loop
// current as the module sent it ("3.7", where the float widened to a double is 3.700000047683716).
std::string format_float32(float value);

// Local wall-clock time now, whole seconds (the fraction is dropped).
std::tm current_local_time();
std::tm to_local_time(std::time_t moment);
// "2025-01-31 14:05:09"
std::string format_time_stamp(const std::tm& time);
// "2025-01-31_14-05-09"
std::string format_file_name_time(const std::tm& time);
// "2025-01-31T14:05:09+03:00": the time stamp in ISO 8601 with its offset from UTC.
std::string format_iso_time(const std::tm& time);
// "22 с", "1 мин 5 с", "2 ч 0 мин 5 с": a length of time for a line.
std::string format_duration(long long seconds);
// Seconds since 1970-01-01 00:00:00 of the calendar fields as they stand (local wall-clock time).
long long civil_seconds(const std::tm& time);

// One field as it stands in the file: quoted only when it holds ';', '"', CR or LF, quotes doubled.
std::string csv_field(std::string_view text);
// The fields joined by ';' and ended by CR LF.
std::string csv_record(std::span<const std::string> fields);
// The data record of one cycle; a missing value is an empty field.
std::string csv_data_record(const std::tm& time, const channel_values& values);
// The fields of that record as the file holds them: the time stamp and the three values ("" for a missing one).
std::vector<std::string> data_record_fields(const std::tm& time, const channel_values& values);

// "Date Time", then "Ch<n>: <value>, <units>" of the three sensors.
column_titles titles_of(const std::array<sensor_name, 3>& names);

// "2025-01-31 14:05:09" as calendar fields; false when it is not a real time of that form.
bool parse_time_stamp(std::string_view text, std::tm& time);

// A local wall-clock time as Unix time (the daylight-saving flag left to the system).
std::time_t unix_time_of(const std::tm& local);

// A value field of a results file: empty (a missing value), or a finite number written as a JSON
// number ("12.5", "-0.0", "1e+16"); false for anything else ("12,5", "nan", "0x10", ".5").
bool parse_value(std::string_view text, std::optional<double>& value);

// FNV-1a of `bytes`, 64 bits: the same from run to run and on every system.
std::uint64_t stable_hash(std::string_view bytes);

// How a channel was judged, as a word: "ok", "under", "over", "fault_low", "fault_high", "none".
std::string_view status_word(channel_status status);
// The status a word says, or nullopt for any other text.
std::optional<channel_status> status_of_word(std::string_view word);

// The statuses of one record as its line holds them: how each channel was judged (one of the six
// words) and its current as the number text of the module's float32 ("" when it had none).
struct record_statuses {
  std::array<std::string, 3> words;
  std::optional<std::array<std::string, 3>> currents;  // nullopt in lines of before they were kept
};

// The statuses of a cycle as its statuses line holds them.
record_statuses statuses_of_cycle(const channel_statuses& statuses, const currents& measured);

// One cycle as every output takes it, made once, where the file's line is made: the cycle itself,
// its record's number in its results file (from 1), the record's fields and its bytes in the file,
// its statuses as their line holds them, and its time as Unix time.
struct cycle_record {
  cycle reading;
  std::size_t number = 0;
  std::vector<std::string> fields;
  std::string line;  // CR LF included
  record_statuses statuses;
  std::time_t unix_time = 0;
};

// The record of `reading`, the `number`th of its results file.
cycle_record make_cycle_record(const cycle& reading, std::size_t number);
