/*
 * Gives a test a scratch directory, a configuration and the console answers for a logger, and
 * reads back the CSV files the logger writes. make_temp_dir and enter_dir return owners whose
 * deleters undo what was done; a test that enters its temporary directory should declare the
 * working directory second, so that it is left before the directory is removed. The waiting
 * functions poll files that another process may still be writing. A record therefore counts only
 * once its line end is there, and the header counts as a line of its own.
 */
#include "support.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"

namespace {

// A write to a peer that is gone (a fake broker's client, a child process that ended) fails with an
// error in the test instead of ending its process.
[[maybe_unused]] const bool broken_pipes_ignored = (ignore_broken_pipes(), true);

// The first `count` records of `data`, or all of it when it has fewer.
std::string first_records(const std::string& data, std::size_t count) {
  // `end` stays just past the last line end found, so the cut falls between records and keeps the
  // final "\r\n".
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    end = data.find("\r\n", end);
    if (end == std::string::npos) return data;
    end += 2;
  }
  return data.substr(0, end);
}

}  // namespace

// Only runtime_error and what derives from it, filesystem errors included, become text; other
// exceptions go through to the test.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

void tree_remover::operator()(fs::path* dir) const {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which matters in a deleter, since it
  // runs during destruction.
  fs::remove_all(*dir, ignored);
  delete dir;
}

temp_dir make_temp_dir() {
  // The clock too: MinGW's random_device gives every process the same sequence.
  static std::mt19937_64 random(
      std::random_device{}() ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  while (true) {
    fs::path dir = fs::temp_directory_path() / ("kalmeno-test-" + std::to_string(random()));
    // create_directory returns false when the directory exists already. Another name is tried
    // then, so two tests never share one.
    if (fs::create_directory(dir)) return temp_dir(new fs::path(std::move(dir)));
  }
}

void cwd_restorer::operator()(fs::path* previous) const {
  fs::current_path(*previous);
  delete previous;
}

working_dir enter_dir(const fs::path& dir) {
  // The old directory is owned before the change, so it is restored even if the next line throws.
  working_dir previous(new fs::path(fs::current_path()));
  fs::current_path(dir);
  return previous;
}

// Binary mode keeps "\r\n" as written, which the record functions search for. A file that does not
// exist reads as empty, so callers can poll before it is created.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool wait_for_text(const fs::path& file, std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The text is looked for before the clock is, so even a limit of zero gets one look.
  while (read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

configuration configuration_of(const nlohmann::json& config) {
  return parse_configuration(config.dump());
}

nlohmann::json make_config(int port) {
  // The three channels share this sensor; expect_records spells out the header that follows from
  // its name and units, so the two change together.
  nlohmann::json sensor = {{"value", "Ток"},       {"units", "мА"},  {"min_current_ma", 4},
                           {"max_current_ma", 20}, {"min_range", 0}, {"max_range", 100}};
  return {
      {"connection_settings",
       {{"tcp_settings", {{"ipv4_address", "127.0.0.1"}, {"port", port}}},
        {"rtu_settings", {{"serial_port", "/dev/null"}, {"baud_rate", 9600}}}}},
      {"holding_configuration",
       {{"ch1_update_period_ms", 101},
        {"ch2_update_period_ms", 102},
        {"ch3_update_period_ms", 103},
        {"ch1_average_range", 11},
        {"ch2_average_range", 12},
        {"ch3_average_range", 13}}},
      {"current_sensors", {{"sensor1", sensor}, {"sensor2", sensor}, {"sensor3", sensor}}},
  };
}

void write_config(const fs::path& dir, const nlohmann::json& config) {
  write_file(dir / "config.json", config.dump(2));
}

// Two Enters for the screens, then protocol, unit id and poll period.
std::string questions(int protocol, int unit_id, int poll_period) {
  return "\n\n" + std::to_string(protocol) + "\n" + std::to_string(unit_id) + "\n" + std::to_string(poll_period) + "\n";
}

std::vector<fs::path> results_files(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("results_", 0) == 0) found.push_back(entry.path());
  }
  // Directory order is unspecified. The names carry date and time from the year down, so sorting
  // them puts the files in time order.
  std::sort(found.begin(), found.end());
  return found;
}

std::size_t count_records(const std::string& csv) {
  std::size_t count = 0;
  for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2)) ++count;
  return count;
}

fs::path wait_for_records(const fs::path& dir, std::size_t records) {
  std::size_t seen = 0;
  auto last_progress = std::chrono::steady_clock::now();
  // The limit runs from the last new record and not from the start, so a long recording may take
  // its time as long as it grows.
  while (std::chrono::steady_clock::now() - last_progress < ample) {
    const auto files = results_files(dir);
    // Anything but exactly one results file counts as no records. The header makes the goal one
    // line more than the records asked for.
    const std::size_t count = files.size() == 1 ? count_records(read_file(files[0])) : 0;
    if (count >= records + 1) return files[0];
    if (count > seen) {
      seen = count;
      last_progress = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(5ms);
  }
  // What the logger said last (start_logger's output), which tells why.
  std::string said = fs::exists(dir / "program.out") ? read_file(dir / "program.out") : "";
  if (said.size() > 2000) said = "…" + said.substr(said.size() - 2000);
  throw std::runtime_error("the results file stopped growing before " + std::to_string(records) + " records; " +
                           std::to_string(seen > 0 ? seen - 1 : 0) + " were written; the logger said:\n" + said);
}

std::vector<std::string> records_without_time(const std::string& csv) {
  // Every time stamp has this one length, 20 characters with its semicolon, so it is cut off by
  // position.
  constexpr std::size_t stamp = std::string_view("2025-01-31 14:05:09;").size();
  std::vector<std::string> records;
  for (std::size_t at = csv.find("\r\n") + 2; at < csv.size();) {
    const std::size_t end = csv.find("\r\n", at);
    // A last line without its end is still being written and is left out.
    if (end == std::string::npos) break;
    records.push_back(csv.substr(at + stamp, end - at - stamp));
    at = end + 2;
  }
  return records;
}

bool eventually(const std::function<bool()>& done) {
  for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < ample;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the time is up, for a condition that came true during the last sleep.
  return done();
}

// The header and then one data record per pattern (written without the time stamp); records after
// those are left out when `more_allowed`.
void expect_records(const std::string& csv, const std::vector<std::string>& records, bool more_allowed) {
  const std::string header = "Date Time;Ch1: Ток, мА;Ch2: Ток, мА;Ch3: Ток, мА\r\n";
  ASSERT_EQ(csv.substr(0, header.size()), header);
  std::string data = csv.substr(header.size());
  if (more_allowed) data = first_records(data, records.size());
  std::string pattern;
  // Each record is itself a regular expression, so a test can leave digits open, and a literal dot
  // needs escaping. The match covers the whole data: a missing record fails, and so does an extra
  // one unless it was cut off above.
  for (const std::string& record : records) pattern += R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d;)" + record + "\r\n";
  EXPECT_TRUE(std::regex_match(data, std::regex(pattern))) << csv;
}
