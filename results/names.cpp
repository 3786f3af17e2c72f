// The names of results files and of the files beside them, and what is found under such names.
#include "results/names.h"

#include <fmt/core.h>

#include <filesystem>
#include <regex>

#include "platform/platform.h"
#include "results/texts.h"
#include "text/text.h"

// A module with an empty name adds no suffix, and module_of_results_file then finds none in the
// name.
std::string results_file_stem(const std::tm& start, const module& unit) {
  const std::string name = module_name(unit);
  return "results_" + format_file_name_time(start) + (name.empty() ? "" : "_" + name);
}

bool is_results_file_name(std::string_view name) {
  return name.starts_with("results_") && name.ends_with(".csv");
}

bool is_plain_results_name(std::string_view name) {
  return is_results_file_name(name) && name.find_first_of("/\\\r\n") == std::string_view::npos;
}

// A folder that cannot be opened gives an empty list, not an exception.
std::vector<std::string> regular_files_named(const std::function<bool(const std::string&)>& wanted) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    const std::string name = utf8_path(entry.path().filename());
    // symlink_status looks at the entry itself, so a link to a regular file is left out.
    if (wanted(name) && entry.symlink_status(error).type() == std::filesystem::file_type::regular) {
      files.push_back(name);
    }
  }
  // Directory iteration has no specified order.
  std::sort(files.begin(), files.end());
  return files;
}

void remove_leftover_temporaries(const std::function<bool(const std::string&)>& wanted) {
  // The filter sees the name the temporary was meant to take, not its own. The list is complete
  // before the first removal, so the folder does not change while it is being read.
  for (const std::string& name : regular_files_named([&](const std::string& name) {
         const std::optional<std::string> target = target_of_temporary(name);
         return target && wanted(*target);
       })) {
    remove_file(path_from_utf8(name));
  }
}

std::optional<std::string> module_of_results_file(std::string_view name) {
  constexpr std::string_view start = "results_";
  constexpr std::size_t time_length = std::string_view("2025-01-31_14-05-09").size();
  // The time is skipped by length alone; its characters are not checked.
  if (!is_results_file_name(name) || name.size() < start.size() + time_length) return std::nullopt;
  // After the time: "_" and the module's name ("id2", "boiler-id1"), then perhaps "_" and more
  // ("_1" when the name was taken).
  static const std::regex named(R"(_((?:[A-Za-z0-9_-]{1,32}-)?id[0-9]{1,3})(?:_[^.]*)?\.csv)");
  // A named string, because the match refers into it until the result is copied out.
  // "results_2025-01-31_14-05-09_id2_1.csv" leaves "_id2_1.csv", which gives "id2".
  const std::string rest(name.substr(start.size() + time_length));
  std::smatch found;
  if (!std::regex_match(rest, found, named)) return std::nullopt;
  return found[1].str();
}

std::string statuses_file_of(const std::string& results_file) {
  // With the leading dot and the new ending, is_results_file_name does not take this file for
  // results.
  return "." + results_file + ".status";
}
