// The Linux service of the Debian package: its unit as systemd itself reads it, and its command
// run the way the unit runs it, against the simulated module.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "support.h"

namespace {

const fs::path unit_file = fs::path(SOURCE_DIR) / "scripts/debian/kalmeno-dezovazeziza.service";
const fs::path options_file = fs::path(SOURCE_DIR) / "scripts/debian/kalmeno-dezovazeziza.default";
constexpr const char* systemd_analyze = "/usr/bin/systemd-analyze";

// The value of the last `key=` line of a unit or an options file, as systemd takes it.
std::string setting(const fs::path& file, const std::string& key) {
  std::istringstream lines(read_file(file));
  std::string value;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) value = line.substr(key.size() + 1);
  }
  return value;
}

// The program's command line as the unit starts it: its ExecStart with $KALMENO_OPTIONS replaced
// by the words of the options file, and the installed program by the one just built.
std::vector<std::string> service_command() {
  std::string options = setting(options_file, "KALMENO_OPTIONS");
  if (options.size() >= 2 && options.front() == '"' && options.back() == '"')
    options = options.substr(1, options.size() - 2);
  std::vector<std::string> command;
  for (const std::string& word : words_of(setting(unit_file, "ExecStart"))) {
    if (word == "$KALMENO_OPTIONS") {
      for (const std::string& option : words_of(options)) command.push_back(option);
    } else {
      command.push_back(word == "/usr/bin/dezovazeziza" ? PROGRAM_PATH : word);
    }
  }
  return command;
}

// Runs systemd-analyze with `arguments`; its exit status and everything it wrote.
std::pair<std::optional<int>, std::string> analyze(const fs::path& dir, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), systemd_analyze);
  const process run = start_process(arguments, dir, "analyze");
  const std::optional<int> status = wait_for_exit(run, ample);
  return {status, read_file(run->output) + read_file(run->errors)};
}

TEST(Service, TheUnitPassesSystemdAnalyzeAndRunsHardenedAsAnUnprivilegedUser) {
  const temp_dir dir = make_temp_dir();
  // verify checks that the program exists, so the copy names the one just built.
  std::string unit = read_file(unit_file);
  unit.replace(unit.find("/usr/bin/dezovazeziza"), std::string_view("/usr/bin/dezovazeziza").size(), PROGRAM_PATH);
  const fs::path copy = *dir / "kalmeno-dezovazeziza.service";
  write_file(copy, unit);

  const auto [verified, said] = analyze(*dir, {"verify", copy.string()});
  EXPECT_EQ(verified, 0);
  EXPECT_EQ(said, "") << "every warning of systemd-analyze verify is a mistake in the unit";

  const auto [analyzed, report] = analyze(*dir, {"security", "--offline=true", "--json=short", copy.string()});
  ASSERT_EQ(analyzed, 0) << report;
  const nlohmann::json checks = nlohmann::json::parse(report);
  for (const char* wanted : {"UserOrDynamicUser", "NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp"}) {
    const auto found = std::find_if(checks.begin(), checks.end(),
                                    [&](const nlohmann::json& check) { return check["json_field"] == wanted; });
    ASSERT_NE(found, checks.end()) << wanted;
    EXPECT_TRUE((*found)["set"].get<bool>() && (*found)["exposure"].is_null()) << wanted << ": " << *found;
  }
  EXPECT_EQ(setting(unit_file, "User"), "kalmeno");
  EXPECT_EQ(setting(unit_file, "WorkingDirectory"), "/var/lib/kalmeno-dezovazeziza");
  EXPECT_EQ(setting(unit_file, "ReadWritePaths"), "/var/lib/kalmeno-dezovazeziza") << "the one writable folder";
  EXPECT_EQ(setting(unit_file, "EnvironmentFile"), "/etc/default/kalmeno-dezovazeziza");
  EXPECT_EQ(setting(unit_file, "KillSignal"), "SIGTERM");
  EXPECT_EQ(setting(unit_file, "Restart"), "always");
}

// The command of the unit, with the options the package ships, in a working folder holding
// config.json, its output going to a file as to the journal: it records at once, one row per
// cycle without escape codes, and SIGTERM (systemctl stop) ends it in order.
TEST(Service, ItsCommandRecordsInTheWorkingFolderAndEndsInOrderOnSigterm) {
  const temp_dir dir = make_temp_dir();
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, make_config(module.port));
  const std::vector<std::string> command = service_command();
  ASSERT_EQ(command.front(), PROGRAM_PATH) << "ExecStart does not start /usr/bin/dezovazeziza";
  const process program = start_process(command, *dir, "service");
  close_input(program);
  const fs::path results = wait_for_records(*dir, 2);
  kill(program->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(program, ample), 0);

  const std::string output = read_file(program->output);
  EXPECT_TRUE(output.ends_with(interrupt_message)) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "escape codes in the journal";
  EXPECT_EQ(output.find("Enter"), std::string::npos) << "a question without an operator";
  const std::size_t records = count_records(read_file(results)) - 1;
  expect_records(read_file(results), std::vector<std::string>(records, fixed_record));
}

}  // namespace
