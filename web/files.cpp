#include "web/files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"
#include "results/results.h"
#include "text/text.h"

namespace {

// The line ends in `file` from byte `from` on; false when it cannot be read as a regular file.
bool count_lines(const std::string& file, std::uint64_t from, std::uint64_t& lines, std::uint64_t& size) {
  const opened_file opened = open_untrusted_for_reading(path_from_utf8(file));
  if (!opened.file || seek_file(opened.file.get(), from)) return false;
  char chunk[1 << 16];
  size = from;
  for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, opened.file.get())) > 0;) {
    lines += static_cast<std::uint64_t>(std::count(chunk, chunk + read, '\n'));
    size += read;
  }
  return !std::ferror(opened.file.get());
}

}  // namespace

bool is_served_name(std::string_view name) {
  return is_plain_results_name(name) && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
         });
}

std::vector<listed_file> list_results_files(file_counts& counts) {
  std::vector<listed_file> listed;
  file_counts fresh;
  for (const std::string& name : regular_files_named([](const std::string& name) { return is_served_name(name); })) {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path_from_utf8(name), error);
    if (error) continue;
    counted_lines counted = counts.count(name) ? counts[name] : counted_lines{};
    if (size < counted.size) counted = {};
    if (!count_lines(name, counted.size, counted.lines, counted.size)) continue;
    fresh[name] = counted;
    listed.push_back({name, counted.size, counted.lines > 0 ? counted.lines - 1 : 0});
  }
  counts = std::move(fresh);
  return listed;
}
