// The results files of the working folder as the page lists and serves them: regular files only
// (never a link), named as the logger names them and holding what it writes (a results file's
// header first), nothing else of the folder and nothing outside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

struct listed_file {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> records;  // its lines after the header; nullopt while still being counted
};

// What was counted of each file, its bytes and line ends: a file that grew is counted on from
// where it was counted to, one that shrank again from its start.
struct counted_lines {
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
};
using file_counts = std::map<std::string, counted_lines>;

// The bytes one listing counts at most, over all its files: a file larger than that (or a folder
// of many) is counted over several listings, never all in one request.
inline constexpr std::uint64_t counting_budget = 32 << 20;

// Whether the page serves `name`: a results file name of letters, digits, '_', '-' and '.' only.
bool is_served_name(std::string_view name);

// Opens the results file `name` for the page: a served name, a regular file (never through a link),
// whose content begins with a results file's header; null otherwise. Read from its start.
stdio_file open_served_file(const std::string& name);

// The folder's results files that the page serves, in name order, with `counts` brought on by at
// most `budget` bytes.
std::vector<listed_file> list_results_files(file_counts& counts, std::uint64_t budget = counting_budget);
