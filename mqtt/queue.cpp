#include "mqtt/queue.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "platform/platform.h"
#include "text/text.h"

namespace {

// A mark is a few short lines; a journal a line per results file (a journal of more than a million
// files is not read: the queue is then made again from the files' names, and nothing is lost).
constexpr std::size_t mark_limit = 4096;
constexpr std::size_t journal_limit = 64 << 20;
constexpr std::string_view mark_end = "end";
constexpr std::string_view journal_title = "kalmeno-mqtt journal: the results files of this module, in the order begun";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The value after `key` and a space on `line`, or nullopt when the line is not that key's.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return std::nullopt;
  return line.substr(key.size() + 1);
}

// A whole number of at most 18 digits (`hex`: 16 hexadecimal digits), or nullopt.
template <typename Number>
std::optional<Number> number_of(std::optional<std::string_view> text, int base = 10) {
  if (!text || text->empty() || text->size() > 18 || (base == 16 && text->size() != 16)) return std::nullopt;
  Number number{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number, base);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return number;
}

// The two numbers of "A B", or nullopt.
template <typename First, typename Second>
std::optional<std::pair<First, Second>> pair_of(std::optional<std::string_view> text, int second_base = 10) {
  if (!text) return std::nullopt;
  const std::size_t space = text->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto first = number_of<First>(text->substr(0, space));
  const auto second = number_of<Second>(text->substr(space + 1), second_base);
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

// The mark in `text`, or nullopt when it is not one as this program writes them.
std::optional<queue_mark> parse_mark(std::string_view text) {
  if (!text.ends_with('\n') || text.find('\r') != std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() < 3) return std::nullopt;
  queue_mark mark;
  const auto file = value_of(lines[1], "file");
  const auto record = number_of<std::size_t>(value_of(lines[2], "record"));
  if (!file || !is_plain_results_name(*file) || !record) return std::nullopt;
  mark.file = std::string(*file);
  mark.at.records = *record;
  if (lines.size() == 3) {
    // An earlier version's mark: the record's number alone.
    mark.counted_only = true;
    return mark;
  }
  const auto line = number_of<std::size_t>(value_of(lines[3], "line"));
  const auto offset = number_of<std::uint64_t>(lines.size() > 4 ? value_of(lines[4], "offset") : std::nullopt);
  const auto check = pair_of<std::uint32_t, std::uint64_t>(lines.size() > 5 ? value_of(lines[5], "check") : std::nullopt, 16);
  const auto statuses =
      pair_of<std::uint64_t, std::size_t>(lines.size() > 6 ? value_of(lines[6], "statuses") : std::nullopt);
  if (lines.size() != 8 || lines[7] != mark_end || !line || !offset || !check || !statuses) return std::nullopt;
  mark.at.line = *line;
  mark.at.offset = *offset;
  mark.at.last = {check->first, check->second};
  mark.at.statuses_offset = statuses->first;
  mark.at.statuses_lines = statuses->second;
  return mark;
}

// What kept a write from being done, in words, or an empty text once it was.
std::string problem_of(const write_result& written) {
  return written.failed == write_step::none ? std::string() : describe(written.error);
}

// Writes `text` at `path` durably and atomically: written whole beside it, then put in its place.
std::string replace_durably(const std::filesystem::path& path, std::string_view text) {
  return problem_of(write_file_durably(path, text, write_mode::replace));
}

// The broker and where on it the records go: a Sparkplug node keeps marks of its own, apart from
// the JSON messages' of the same broker.
std::string destination_of(const mqtt_settings& settings) {
  std::string broker =
      fmt::format("{}://{}:{}\n{}", settings.tls ? "mqtts" : "mqtt", settings.host, settings.port, settings.topic);
  if (settings.payload == mqtt_settings::payload_kind::sparkplug_b) {
    broker += fmt::format("\nsparkplug_b\n{}\n{}", settings.group_id, settings.edge_node_id);
  }
  return broker;
}

// The beginning of the names of a module's marks and journals: its unit id on the one link of
// connection_settings (as every earlier run named them), its name on a link of `links`.
std::string mark_prefix_of(const module& unit) {
  return fmt::format(".kalmeno-mqtt-{}-", unit.link.empty() ? std::to_string(unit.id) : module_name(unit));
}

}  // namespace

queue_files queue_files_of(const mqtt_settings& settings, const module& unit) {
  const std::string stem = fmt::format("{}{:016x}", mark_prefix_of(unit), stable_hash(destination_of(settings)));
  return {stem + ".mark", stem + ".journal"};
}

std::string destination_text(const mqtt_settings& settings) {
  if (settings.payload == mqtt_settings::payload_kind::json) return settings.topic;
  return fmt::format("Sparkplug B {}/{}", settings.group_id, settings.edge_node_id);
}

std::filesystem::path birth_sequence_file_of(const mqtt_settings& settings) {
  return fmt::format(".kalmeno-sparkplug-{:016x}.bdseq", stable_hash(destination_of(settings)));
}

std::string write_birth_sequence(const std::filesystem::path& path, std::uint64_t number) {
  return replace_durably(path, fmt::format("{}\n", number));
}

mark_reading read_mark(const std::filesystem::path& path) {
  const small_file file = read_small_file(path, mark_limit, links::refused);
  if (file.problem == small_file_problem::missing) return {};
  if (file.problem != small_file_problem::none) return {std::nullopt, describe_file_problem(file.problem, file.error), {}};
  std::optional<queue_mark> mark = parse_mark(file.text);
  if (!mark) return {std::nullopt, "это не отметка, какой её пишет программа (испорчена, обрезана или изменена)", {}};
  return {std::move(mark), {}, std::string(lines_of(file.text).front())};
}

std::string write_mark(const std::filesystem::path& path, const queue_mark& mark, const std::string& about) {
  const read_position& at = mark.at;
  return replace_durably(path, fmt::format("{}\nfile {}\nrecord {}\nline {}\noffset {}\ncheck {} {:016x}\nstatuses {} {}\n{}\n",
                                           about, mark.file, at.records, at.line, at.offset, at.last.length,
                                           at.last.hash, at.statuses_offset, at.statuses_lines, mark_end));
}

std::string set_aside(const std::filesystem::path& path) {
  const std::filesystem::path aside =
      path.string() + fmt::format(".unreadable-{}", format_file_name_time(current_local_time()));
  if (const std::error_code failed = replace_file_durably(path, aside)) {
    return fmt::format("отложить его не удалось ({})", describe(failed));
  }
  return "он отложен как " + printable_file_name(aside);
}

bool may_be_file_of(const module& unit, std::string_view name) {
  const std::optional<std::string> named = module_of_results_file(name);
  return !named || *named == module_name(unit);
}

journal_reading read_journal(const std::filesystem::path& path, const module& unit) {
  const small_file file = read_small_file(path, journal_limit, links::refused);
  if (file.problem == small_file_problem::missing) return {};
  const auto unreadable = [](std::string problem) { return journal_reading{{}, true, std::move(problem), {}, false}; };
  if (file.problem != small_file_problem::none) return unreadable(describe_file_problem(file.problem, file.error));
  std::string_view text = file.text;
  journal_reading journal{{}, true, {}, {}, false};
  if (!text.ends_with('\n')) {
    text = text.substr(0, text.rfind('\n') + 1);
    journal.torn = true;
  }
  std::vector<std::string_view> lines = lines_of(text);
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (lines.empty() || lines.front() != journal_title) return unreadable("это не журнал, какой его пишет программа");
  for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
    if (line->empty()) continue;
    if (!is_plain_results_name(*line)) return unreadable("в журнале строка, которая не имя файла результатов");
    if (!may_be_file_of(unit, *line)) {
      journal.foreign.emplace_back(*line);
      continue;
    }
    // A name begun again (its file gone, then made anew) counts where it was begun last.
    std::erase(journal.files, *line);
    journal.files.emplace_back(*line);
  }
  return journal;
}

std::string append_to_journal(const std::filesystem::path& path, const std::string& file) {
  const std::string line = file + "\n";
  const write_result appended = write_file_durably(path, line, write_mode::append);
  if (!appended.gone) return problem_of(appended);
  const write_result made = write_file_durably(path, std::string(journal_title) + "\n" + line, write_mode::create_new);
  if (made.name_taken) return append_to_journal(path, file);
  return problem_of(made);
}

std::string rewrite_journal(const std::filesystem::path& path, const std::vector<std::string>& files) {
  std::string text = std::string(journal_title) + "\n";
  for (const std::string& file : files) text += file + "\n";
  return replace_durably(path, text);
}

std::vector<std::string> results_files_from(const module& unit, const std::string& first) {
  return regular_files_named([&](const std::string& name) {
    if (!is_plain_results_name(name) || name < first) return false;
    const std::optional<std::string> named = module_of_results_file(name);
    const std::string own = module_name(unit);
    return own.empty() ? !named : named == own;
  });
}

read_position place_of_counted_mark(const queue_mark& mark) {
  read_position at;
  while (at.records < mark.at.records) {
    const records_read read = read_back_records(mark.file, at, std::min<std::size_t>(mark.at.records - at.records, 10000));
    if (read.lines.empty()) break;
    at = read.next;
  }
  return at;
}

waiting_records count_waiting_records(const std::vector<std::string>& files, const read_position& from) {
  waiting_records waiting;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const read_position start = i == 0 ? from : read_position{};
    std::size_t end = start.records;
    try {
      end = position_at_end(files[i], start).records;
    } catch (const std::exception&) {
      // A file that cannot be read holds nothing that could be sent either.
    }
    waiting.ends.push_back(end);
    waiting.count += end - start.records;
  }
  return waiting;
}

namespace {

// What waits for the broker after `mark` (none: a journal never acknowledged) of `unit`, whose
// journal is at `journal_path`: the records after it in its file and in every later file of the
// journal; the first of those files. Nothing when the mark names no file of the journal.
struct waiting_after {
  std::size_t count = 0;
  std::string first_file;
};
waiting_after count_after_mark(const std::optional<queue_mark>& mark, const std::filesystem::path& journal_path,
                               const module& unit) {
  const journal_reading journal = read_journal(journal_path, unit);
  std::vector<std::string> files = journal.found && journal.problem.empty() ? journal.files
                                   : mark                                  ? results_files_from(unit, mark->file)
                                                                           : std::vector<std::string>{};
  if (mark) {
    const auto first = std::find(files.begin(), files.end(), mark->file);
    if (first == files.end()) return {};
    files.erase(files.begin(), first);
  }
  if (files.empty()) return {};
  // An earlier version's mark counts its file's records from the start.
  const read_position from = !mark || mark->counted_only ? read_position{} : mark->at;
  waiting_records waiting = count_waiting_records(files, from);
  if (mark && mark->counted_only) waiting.count -= std::min(waiting.count, mark->at.records);
  return {waiting.count, files.front()};
}

}  // namespace

std::vector<other_mark> other_marks_of(const module& unit, const std::filesystem::path& own) {
  const std::string prefix = mark_prefix_of(unit);
  const std::string own_name = utf8_path(own);
  std::vector<other_mark> others;
  const auto is_other_mark = [&](const std::string& name) {
    return name.starts_with(prefix) && name.ends_with(".mark") && name.size() == prefix.size() + 16 + 5 &&
           name != own_name;
  };
  for (const std::string& name : regular_files_named(is_other_mark)) {
    const mark_reading reading = read_mark(name);
    if (!reading.mark) continue;
    std::filesystem::path journal_path = name;
    journal_path.replace_extension(".journal");
    const std::size_t waiting = count_after_mark(reading.mark, journal_path, unit).count;
    if (waiting == 0) continue;
    others.push_back({name, reading.about, waiting});
  }
  return others;
}

std::vector<module_left_waiting> modules_left_by_one_link(const mqtt_settings& settings) {
  const std::string prefix = ".kalmeno-mqtt-";
  const std::string end = fmt::format("-{:016x}.journal", stable_hash(destination_of(settings)));
  std::vector<module_left_waiting> left;
  for (const std::string& name : regular_files_named([&](const std::string& name) {
         return name.starts_with(prefix) && name.ends_with(end) && name.size() > prefix.size() + end.size();
       })) {
    const std::string id_text = name.substr(prefix.size(), name.size() - prefix.size() - end.size());
    int id = 0;
    const auto [stop, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (error != std::errc() || stop != id_text.data() + id_text.size() || id < KALMENO_UNIT_ID_MIN ||
        id > KALMENO_UNIT_ID_MAX || std::to_string(id) != id_text) {
      continue;
    }
    // One of several on its line when its journal names files of its id, else a module alone.
    const journal_reading journal = read_journal(name, {id, true, true});
    const bool several = std::any_of(journal.files.begin(), journal.files.end(),
                                     [](const std::string& file) { return module_of_results_file(file).has_value(); });
    const module unit{id, true, several};
    const waiting_after waiting = count_after_mark(read_mark(queue_files_of(settings, unit).mark).mark, name, unit);
    if (waiting.count > 0) left.push_back({unit, waiting.count, waiting.first_file});
  }
  return left;
}
