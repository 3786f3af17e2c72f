// Any bytes as the query of a chart's history (unit, from, to, width: the input split at NULs, a
// part missing where the input ends): a problem, or a query in range whose span of a small history
// is valid JSON with one value per time in each series; never a crash.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "web/history.h"

namespace {

std::vector<std::pair<std::time_t, channel_values>> no_file(const std::string&, std::uint64_t offset,
                                                            std::size_t records) {
  std::vector<std::pair<std::time_t, channel_values>> read;
  for (std::size_t i = 0; i < records; ++i) {
    read.push_back({static_cast<std::time_t>(1'000'000 + offset / 40 + i), {1.0, std::nullopt, -1e300}});
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::optional<std::string>, 4> parts;
  for (std::optional<std::string>& part : parts) {
    if (input.empty()) break;
    const std::size_t end = std::min(input.find('\0'), input.size());
    part = std::string(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  parsed_query parsed = parse_history_query(parts[0], parts[1], parts[2], parts[3]);
  if (!parsed.problem.empty()) return 0;
  if (parsed.query.width < 1 || parsed.query.width > widest_chart) __builtin_trap();
  if (parsed.query.from && parsed.query.to && !(*parsed.query.from < *parsed.query.to)) __builtin_trap();
  module_history history;
  history_begin(history, "results_a.csv", 0);
  for (std::time_t second = 0; second < 3000; ++second) history_add(history, 1'000'000 + second, {1.0, 2.0, 3.0}, 40);
  const module_history within = history_within(history, parsed.query);
  const history_points points = history_span(within, parsed.query, no_file);
  for (const auto& series : points.y) {
    if (series.size() != points.x.size()) __builtin_trap();
  }
  if (points.x.size() > 2 * static_cast<std::size_t>(parsed.query.width) + 2 * block_records) __builtin_trap();
  if (!nlohmann::json::accept(history_json(points, parsed.query))) __builtin_trap();
  return 0;
}
