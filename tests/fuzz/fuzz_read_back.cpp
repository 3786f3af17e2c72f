// Any bytes as a results file read back for the broker, with any bytes as its statuses file beside
// it (the input split at its first NUL): every line is a record or a bad line with its problem,
// never a crash; the positions only move on; every good record's message is valid JSON.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "mqtt/mqtt.h"
#include "results/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  const std::string file = "results_fuzz.csv";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << input.substr(0, split);
  std::ofstream(statuses_file_of(file), std::ios::binary | std::ios::trunc)
      << input.substr(std::min(split + 1, input.size()));
  try {
    read_position at;
    column_titles titles{"Date Time", "Ch1: a", "Ch2: b", "Ch3: c"};
    for (records_read read; !(read = read_back_records(file, at, 7)).lines.empty(); at = read.next) {
      if (read.changed || read.next.offset <= at.offset || read.next.offset > split) __builtin_trap();
      if (read.titles) titles = *read.titles;
      for (const read_back_line& line : read.lines) {
        if (line.problem.empty() == line.fields.empty()) __builtin_trap();
        if (!line.problem.empty()) continue;
        const std::string message = record_message(titles, line.fields, line.statuses, {1}, file, line.number);
        if (!nlohmann::json::accept(message)) __builtin_trap();
      }
    }
  } catch (const std::runtime_error& e) {
    if (!std::string_view(e.what()).starts_with(file)) __builtin_trap();
  }
  return 0;
}
