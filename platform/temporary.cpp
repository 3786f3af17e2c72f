// The names of files written whole before they take their own, the same on every system.
#include <fmt/core.h>

#include <algorithm>

#include "platform/platform.h"

namespace {

constexpr std::string_view temporary_end = ".new";
constexpr std::size_t random_digits = 16;

}  // namespace

// Stays in the target's own folder, so taking the final name is a rename, not a copy across
// volumes.
std::filesystem::path temporary_name_of(const std::filesystem::path& path) {
  std::filesystem::path name = ".";
  name += path.filename();
  // Zero-padded to 16 lowercase digits, the fixed width target_of_temporary counts back over.
  name += fmt::format(".{:016x}{}", unpredictable_number(), temporary_end);
  return path.parent_path() / name;
}

std::optional<std::string> target_of_temporary(std::string_view name) {
  const std::size_t tail = 1 + random_digits + temporary_end.size();
  // The tail is 21 characters, so 23 is the shortest name accepted: a leading dot and a target of
  // at least one character; this also keeps the subtractions below from wrapping.
  if (!name.starts_with('.') || !name.ends_with(temporary_end) || name.size() <= tail + 1) return std::nullopt;
  const std::string_view digits = name.substr(name.size() - tail + 1, random_digits);
  if (name[name.size() - tail] != '.' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  // ".a.csv.0123456789abcdef.new" has 27 characters, so 5 are kept: "a.csv".
  return std::string(name.substr(1, name.size() - tail - 1));
}
