/*
 * Decides which names in the working folder may be served, opens such files after checking how
 * their content begins, and lists them with record counts. The listing opens each file through the
 * same check, then counts line ends on from the caller's remembered counts. One budget is shared
 * by all files of a listing, so a long count carries over to later calls.
 */
#include "web/files.h"

#include <algorithm>
#include <filesystem>

#include "results/reader.h"
#include "text/text.h"

namespace {

// Counts the line ends of the open `file` on from `counted`, up to `size`, reading at most `budget`
// bytes (taken off it); false when it cannot be read.
bool count_on(std::FILE* file, std::uint64_t size, counted_lines& counted, std::uint64_t& budget) {
  if (counted.size >= size) return true;
  if (seek_file(file, counted.size)) return false;
  char chunk[1 << 16];
  while (counted.size < size && budget > 0) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>({sizeof chunk, size - counted.size, budget}));
    const std::size_t read = std::fread(chunk, 1, wanted, file);
    // A file that ends before the size asked for is no failure: the count stays short of it and
    // the listing shows no record number yet.
    if (read == 0) return !std::ferror(file);
    counted.lines += static_cast<std::uint64_t>(std::count(chunk, chunk + read, '\n'));
    counted.size += read;
    budget -= read;
  }
  return true;
}

}  // namespace

bool is_served_name(std::string_view name) {
  return is_plain_results_name(name) && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
         });
}

stdio_file open_served_file(const std::string& name) {
  if (!is_served_name(name)) return nullptr;
  opened_file opened = open_untrusted_for_reading(path_from_utf8(name));
  // Another file given a results file's name (a hard link to config.json, say) is not one.
  if (!opened.file || !begins_as_results_file(opened.file.get()) || seek_file(opened.file.get(), 0)) return nullptr;
  return std::move(opened.file);
}

std::vector<listed_file> list_results_files(file_counts& counts, std::uint64_t budget) {
  std::vector<listed_file> listed;
  file_counts fresh;
  for (const std::string& name : regular_files_named([](const std::string& name) { return is_served_name(name); })) {
    const stdio_file file = open_served_file(name);
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path_from_utf8(name), error);
    if (!file || error) continue;
    counted_lines counted = counts.count(name) ? counts[name] : counted_lines{};
    if (size < counted.size) counted = {};
    // A file that fails to read is left out of the listing and of the fresh counts, so its next
    // count starts at zero.
    if (!count_on(file.get(), size, counted, budget)) continue;
    fresh[name] = counted;
    const bool whole = counted.size >= size;
    // The header's line end is not a record: 3 line ends give 2 records, and 0 stay 0 instead of
    // wrapping round.
    listed.push_back({name, size, whole ? std::optional(counted.lines > 0 ? counted.lines - 1 : 0) : std::nullopt});
  }
  counts = std::move(fresh);
  return listed;
}
