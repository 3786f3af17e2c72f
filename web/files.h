// The results files of the working folder as the page lists and serves them: regular files only
// (never a link), named as the logger names them, nothing else of the folder and nothing outside it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct listed_file {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t records = 0;  // its lines after the header
};

// What was counted of each file, its bytes and line ends: a file that grew is counted on from
// where it was counted to, one that shrank again from its start.
struct counted_lines {
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
};
using file_counts = std::map<std::string, counted_lines>;

// Whether the page serves `name`: a results file name of letters, digits, '_', '-' and '.' only.
bool is_served_name(std::string_view name);

// The folder's results files that the page serves, in name order, with `counts` brought up to date.
std::vector<listed_file> list_results_files(file_counts& counts);
