// Any bytes as a results file: reading it gives its complete records (finite values, one call
// each) or a failure whose text names the file and carries no control character; never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "results/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = "results_fuzz.csv";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    std::size_t records = 0;
    const results_scan scan = read_results_file(file, [&](const results_record& record) {
      for (const auto& value : record.values) {
        if (value && !std::isfinite(*value)) __builtin_trap();
      }
      ++records;
    });
    if (records != scan.records || scan.complete_bytes > size || scan.incomplete_tail != (scan.complete_bytes < size)) {
      __builtin_trap();
    }
  } catch (const std::runtime_error& e) {
    const std::string_view message = e.what();
    if (!message.starts_with("results_fuzz.csv")) __builtin_trap();
    for (const char c : message) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
  }
  return 0;
}
