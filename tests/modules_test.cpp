// Several modules on one line, end to end: one logger reads every module of the simulated line,
// each into its own results file with its own sensors; a module that goes silent; the clock's grid.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "support.h"

namespace {

// Registers of 12.5/4.0/20.0 mA, 16/16/16 mA and 8/12/4 mA, with the sensors of make_config
// (4..20 mA -> 0..100) recorded as these records; module 2 scales 0..1000 instead.
const std::map<int, std::string> registers_of{
    {1, "0,16712,0,16512,0,16800"}, {2, "0,16768,0,16768,0,16768"}, {5, "0,16640,0,16704,0,16512"}};
const std::map<int, std::string> record_of{{1, "53.125;0.0;100.0"}, {2, "750.0;750.0;750.0"}, {5, "25.0;50.0;0.0"}};

// The example configuration with module 2's own sensors ("Уровень", 0..1000) and module 5's own
// holding values.
nlohmann::json modules_config(nlohmann::json config) {
  nlohmann::json sensors = config["current_sensors"];
  for (const char* sensor : {"sensor1", "sensor2", "sensor3"}) {
    sensors[sensor]["value"] = "Уровень";
    sensors[sensor]["units"] = "мм";
    sensors[sensor]["max_range"] = 1000;
  }
  nlohmann::json holding = config["holding_configuration"];
  holding["ch1_update_period_ms"] = 501;
  config["modules"] = {{"2", {{"current_sensors", sensors}}}, {"5", {{"holding_configuration", holding}}}};
  return config;
}

std::vector<std::string> simulated_line(std::vector<std::string> more = {}) {
  std::vector<std::string> options{"--unit", "1,2,5"};
  for (const auto& [unit, registers] : registers_of) {
    options.push_back("--regs-for");
    options.push_back(std::to_string(unit) + ":" + registers);
  }
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// The simulated line, over TCP behind one gateway or over RTU on one serial line, with its
// config.json (modules_config) in the test's folder.
struct simulated_modules {
  std::optional<simulator> gateway;
  std::optional<serial_pair> wire;
  process rtu_modules;
  // What the simulated modules printed.
  fs::path log() const {
    return gateway ? gateway->server->output : rtu_modules->output;
  }
};

simulated_modules start_line(const fs::path& dir, const std::string& protocol, const std::vector<std::string>& more) {
  simulated_modules line;
  nlohmann::json config = modules_config(make_config(0));
  if (protocol == "tcp") {
    line.gateway = start_simulator(dir, simulated_line(more));
    config = modules_config(make_config(line.gateway->port));
  } else {
    line.wire = start_serial_pair(dir);
    line.rtu_modules = start_rtu_simulator(*line.wire, dir, simulated_line(more));
    config["connection_settings"]["rtu_settings"] = {{"serial_port", line.wire->end_b.string()}, {"baud_rate", 9600}};
  }
  write_config(dir, config);
  return line;
}

// The results files of module `unit` in `dir`, oldest first.
std::vector<fs::path> files_of(const fs::path& dir, int unit) {
  std::vector<fs::path> found;
  for (const fs::path& file : results_files(dir)) {
    if (file.filename().string().ends_with("_id" + std::to_string(unit) + ".csv")) found.push_back(file);
  }
  std::sort(found.begin(), found.end());
  return found;
}

const std::string sensors_header = "Date Time;Ch1: Ток, мА;Ch2: Ток, мА;Ch3: Ток, мА\r\n";
const std::string level_header = "Date Time;Ch1: Уровень, мм;Ch2: Уровень, мм;Ch3: Уровень, мм\r\n";

// The data records of a results file with the header `header`, their time stamps left out.
std::vector<std::string> records_under(const std::string& csv, const std::string& header) {
  EXPECT_EQ(csv.substr(0, header.size()), header);
  return records_without_time(csv);
}

// The time stamps of a results file's records, as seconds of the day.
std::vector<int> record_seconds(const std::string& csv) {
  std::vector<int> seconds;
  static const std::regex stamp(R"(\r\n\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d);)");
  for (auto it = std::sregex_iterator(csv.begin(), csv.end(), stamp); it != std::sregex_iterator(); ++it) {
    seconds.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]));
  }
  return seconds;
}

// Three modules over TCP (behind one gateway) and over RTU (one serial line): each gives a file of
// its own with its own sensors' header and exactly its own values, and the holding update writes
// each module its own registers. Without --keep-recording, module 2 going silent ends the
// recording with every file whole.
TEST(SeveralModules, EachModuleRecordsItsOwnValuesIntoItsOwnFileOverTcpAndRtu) {
  for (const std::string protocol : {"tcp", "rtu"}) {
    const temp_dir dir = make_temp_dir();
    const simulated_modules line = start_line(*dir, protocol, {"--silence", "2:2:3600"});
    const process program = start_logger(*dir, "1,2,5", 0, {"--update-holding"}, protocol);
    ASSERT_EQ(wait_for_exit(program, ample), 1) << protocol << ": " << read_file(program->output);

    const std::map<int, std::pair<std::string, std::size_t>> expected{
        {1, {sensors_header, 3}}, {2, {level_header, 2}}, {5, {sensors_header, 2}}};
    for (const auto& [unit, header_and_records] : expected) {
      const auto files = files_of(*dir, unit);
      ASSERT_EQ(files.size(), 1u) << protocol << " module " << unit;
      EXPECT_EQ(records_under(read_file(files[0]), header_and_records.first),
                std::vector<std::string>(header_and_records.second, record_of.at(unit)))
          << protocol << " module " << unit;
    }
    // Module 2's failure ends it; the others' tables close in order after it.
    const std::string text = read_file(program->output);
    EXPECT_TRUE(std::regex_search(text, std::regex("\nid2: Ошибка при чтении регистров: чтение входных регистров 0–5: "
                                                   "модуль не ответил \\(истекло время ожидания\\)\n"
                                                   "id1: \\+[-+]+\nid5: \\+[-+]+\n$")))
        << protocol << ": " << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    for (const int unit : {1, 2, 5}) {
      EXPECT_NE(text.find("id" + std::to_string(unit) + ": Значения Holding-регистров успешно обновлены!"),
                std::string::npos)
          << protocol << " module " << unit;
      EXPECT_NE(text.find("id" + std::to_string(unit) + ": | Date Time"), std::string::npos) << "header of " << unit;
    }
    const std::string served = read_file(line.log());
    EXPECT_NE(served.find("unit 5: holding register 0 <- 501"), std::string::npos) << served;
    EXPECT_NE(served.find("unit 1: holding register 0 <- 101"), std::string::npos) << served;
    EXPECT_NE(served.find("unit 2: holding register 6 <- 2"), std::string::npos) << served;
  }
}

// Every module's settings are checked before the line is opened; a message names the module and
// the key, and nothing is opened.
TEST(SeveralModules, EachModulesSettingsAreCheckedBeforeAnythingIsOpened) {
  const temp_dir dir = make_temp_dir();
  const simulator gateway = start_simulator(*dir, simulated_line());
  const nlohmann::json good = modules_config(make_config(gateway.port));
  const struct {
    std::function<void(nlohmann::json&)> spoil;
    std::string message;
  } cases[] = {
      {[](nlohmann::json& config) { config["modules"] = 5; },
       "config.json: modules: должен быть разделом в фигурных скобках { }"},
      {[](nlohmann::json& config) { config["modules"]["5"] = "x"; },
       "модуль 5: config.json: modules/5: должен быть разделом в фигурных скобках { }"},
      {[](nlohmann::json& config) { config["modules"]["2"]["current_sensors"]["sensor1"].erase("units"); },
       "модуль 2: config.json: modules/2/current_sensors/sensor1/units: нет такого ключа"},
      {[](nlohmann::json& config) { config["current_sensors"]["sensor3"]["max_range"] = "много"; },
       "модуль 1: config.json: current_sensors/sensor3/max_range: должно быть числом, указано \"много\""},
      {[](nlohmann::json& config) { config["modules"]["5"]["holding_configuration"]["ch3_average_range"] = -1; },
       "модуль 5: config.json: modules/5/holding_configuration/ch3_average_range: должно быть целым числом от 0 до "
       "65535, указано -1"},
  };
  for (const auto& c : cases) {
    nlohmann::json config = good;
    c.spoil(config);
    write_config(*dir, config);
    const process program = start_logger(*dir, "1,2,5", 0, {"--update-holding"});
    EXPECT_EQ(wait_for_exit(program, ample), 1) << c.message;
    EXPECT_TRUE(read_file(program->output).ends_with("Работа программы прервана: " + c.message + "\n"))
        << read_file(program->output);
  }
  EXPECT_TRUE(results_files(*dir).empty());
  EXPECT_EQ(read_file(gateway.server->output).find("client connected"), std::string::npos);
}

// With --keep-recording, module 2 silent for 25 s at period 1: the others go on at their cadence,
// module 2's file ends with a line that says so, and once it answers again a new file starts.
TEST(SeveralModules, AModuleThatGoesSilentIsSetAsideWhileTheOthersGoOn) {
  const temp_dir dir = make_temp_dir();
  const simulator gateway = start_simulator(*dir, simulated_line({"--silence", "2:3:25"}));
  write_config(*dir, modules_config(make_config(gateway.port)));
  const process program = start_logger(*dir, "1,2,5", 1, {"--keep-recording"});
  ASSERT_TRUE(eventually([&] {
    const auto again = files_of(*dir, 2);
    return again.size() == 2 && count_records(read_file(again[1])) >= 3;
  })) << read_file(program->output);
  kill(program->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(program, ample), 0);

  const std::string text = read_file(program->output);
  EXPECT_EQ(
      std::regex_search(text, std::regex("\\nid2: [-0-9]+ [:0-9]+: модуль 2 отставлен, его файл закрыт; спрашиваю "
                                         "его каждые 10 с\\.\\n")),
      true)
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\\nid2: [-0-9]+ [:0-9]+: модуль 2 снова отвечает, начинается новая "
                                                 "запись\\.\\n")))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 0 && text.find("Для остановки программы нажмите Ctrl+C") ==
                                                                  text.rfind("Для остановки программы нажмите Ctrl+C"),
            true)
      << "said once a run: " << text;
  const auto silenced = files_of(*dir, 2);
  EXPECT_EQ(records_under(read_file(silenced[0]), level_header), std::vector<std::string>(3, record_of.at(2)));
  for (const int unit : {1, 5}) {
    const auto files = files_of(*dir, unit);
    ASSERT_EQ(files.size(), 1u) << "module " << unit << " kept its one file";
    const std::vector<int> seconds = record_seconds(read_file(files[0]));
    ASSERT_GE(seconds.size(), 25u) << "module " << unit;
    for (std::size_t i = 1; i < seconds.size(); ++i) {
      // A period of 1 s, and at most the silent module's one time-out or short question on top.
      EXPECT_LE(seconds[i] - seconds[i - 1], 2) << "module " << unit << ", record " << i + 1;
    }
  }
}

// While every module of the line is set aside (the gateway answers, its modules do not), each
// attempt says why, as one module does, marked with the module.
TEST(SeveralModules, WhileNoModuleAnswersEveryAttemptIsALine) {
  const temp_dir dir = make_temp_dir();
  const simulator gateway = start_simulator(*dir, simulated_line({"--fault", "silent"}));
  write_config(*dir, modules_config(make_config(gateway.port)));
  const process program = start_logger(*dir, "1,2", 1, {"--keep-recording"});
  const std::string attempt =
      ": модуль недоступен: чтение входных регистров 0–5: модуль не ответил \\(истекло время "
      "ожидания\\); следующая попытка через 10 с\\.\n";
  const auto attempts_of = [&](int unit) {
    const std::string text = read_file(program->output);
    const std::regex line("id" + std::to_string(unit) + ": [-0-9]+ [:0-9]+" + attempt);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
  };
  ASSERT_TRUE(eventually([&] { return attempts_of(1) >= 2 && attempts_of(2) >= 2; })) << read_file(program->output);
  kill(program->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_TRUE(results_files(*dir).empty());
}

// With --keep-recording a results file that cannot be created ends the run with status 1 and a line
// saying which and why (the logger as an account that may not write in the folder), as for one
// module.
TEST(SeveralModules, AResultsFileThatCannotBeCreatedEndsTheRunSayingWhy) {
  const temp_dir dir = make_temp_dir();
  const simulator gateway = start_simulator(*dir, simulated_line());
  write_config(*dir, modules_config(make_config(gateway.port)));
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  std::vector<std::string> argv{PROGRAM_PATH, "--protocol", "tcp", "--unit",
                                "1,2",        "--period",   "1",   "--keep-recording"};
  if (geteuid() == 0) {
    if (const std::string why = why_nobody_cannot_run_the_logger(); !why.empty()) GTEST_SKIP() << why;
    argv = as_nobody(argv);
  }
  const process program = start_process(argv, *dir, "program");
  close_input(program);
  EXPECT_EQ(wait_for_exit(program, ample), 1);
  EXPECT_TRUE(
      std::regex_search(read_file(program->output),
                        std::regex("\\nРабота программы прервана: results_[-_0-9]+_id1\\.csv: не удалось создать файл: "
                                   "нет прав доступа\\n")))
      << read_file(program->output);
  EXPECT_TRUE(results_files(*dir).empty());
}

// One late reply on a line of three, over TCP and over RTU: module 2's third read answered 700 ms
// late, past the 0.5 s time-out. The reply that comes late is never read as module 5's: modules 1
// and 5 keep their one file and their period, and module 2 is set aside once and records again.
TEST(SeveralModules, ALateReplyIsNeverTakenForTheNextModulesReply) {
  for (const std::string protocol : {"tcp", "rtu"}) {
    const temp_dir dir = make_temp_dir();
    const simulated_modules line = start_line(*dir, protocol, {"--late", "2:3:700"});
    const process program = start_logger(*dir, "1,2,5", 1, {"--keep-recording"}, protocol);
    ASSERT_TRUE(eventually([&] {
      const auto again = files_of(*dir, 2);
      return again.size() == 2 && count_records(read_file(again[1])) >= 3;
    })) << protocol
        << ": " << read_file(program->output);
    kill(program->pid, SIGTERM);
    ASSERT_EQ(wait_for_exit(program, ample), 0);

    const std::string text = read_file(program->output);
    EXPECT_EQ(text.find("не соответствует запросу"), std::string::npos) << protocol << ": " << text;
    EXPECT_EQ(text.find("ответил другой модуль"), std::string::npos) << protocol << ": " << text;
    EXPECT_EQ(records_under(read_file(files_of(*dir, 2)[0]), level_header),
              std::vector<std::string>(2, record_of.at(2)))
        << protocol;
    for (const int unit : {1, 5}) {
      const auto files = files_of(*dir, unit);
      ASSERT_EQ(files.size(), 1u) << protocol << ": module " << unit << " kept its one file";
      const std::vector<int> seconds = record_seconds(read_file(files[0]));
      for (std::size_t i = 1; i < seconds.size(); ++i) {
        // A period of 1 s, and at most the late module's time-out and the wait for its reply on top.
        EXPECT_LE(seconds[i] - seconds[i - 1], 3) << protocol << ": module " << unit << ", record " << i + 1;
      }
    }
  }
}

// --fixed-rate: cycles start on the clock's grid: every whole second at period 1, even seconds at
// period 2; a cycle that runs past the next start skips it instead of catching up in a burst.
TEST(FixedRate, CyclesStartOnTheClocksGridAndSkipRatherThanBurst) {
  const struct {
    const char* what;
    std::string units;
    int period;
    std::vector<std::string> module;
    std::vector<std::string> more = {};
  } cases[] = {
      {"period 1", "1", 1, {}},
      {"period 2", "1", 2, {}},
      {"a stall", "1,2,5", 1, {"--delay-after", "6:450"}},
      {"period 3, keeping on", "1", 3, {}, {"--keep-recording"}},
  };
  for (const auto& c : cases) {
    const temp_dir dir = make_temp_dir();
    const simulator gateway = start_simulator(*dir, simulated_line(c.module));
    write_config(*dir, modules_config(make_config(gateway.port)));
    std::vector<std::string> options{"--fixed-rate"};
    options.insert(options.end(), c.more.begin(), c.more.end());
    const process program = start_logger(*dir, c.units, c.period, options);
    const auto files = [&] { return c.units == "1" ? results_files(*dir) : files_of(*dir, 1); };
    ASSERT_TRUE(eventually([&] { return files().size() == 1 && count_records(read_file(files()[0])) >= 7; }))
        << c.what << ": " << read_file(program->output);
    kill(program->pid, SIGINT);
    ASSERT_EQ(wait_for_exit(program, ample), 0);
    const std::vector<int> seconds = record_seconds(read_file(files()[0]));
    const std::string text = read_file(program->output);
    EXPECT_EQ(seconds.at(0) % c.period, 0) << c.what << ": the first record off the grid";
    for (std::size_t i = 1; i < seconds.size(); ++i) {
      if (c.module.empty()) {
        EXPECT_EQ(seconds[i] - seconds[i - 1], c.period) << c.what << ", record " << i + 1;
      } else {
        EXPECT_GE(seconds[i] - seconds[i - 1], 1) << c.what << ": two records in a burst at record " << i + 1;
      }
      EXPECT_EQ(seconds[i] % c.period, 0) << c.what << ", record " << i + 1;
    }
    EXPECT_EQ(text.find("Пропущено стартов по сетке") != std::string::npos, !c.module.empty())
        << c.what << ": " << text;
  }
}

// On the grid a results file is made at the first slot, with its first record: stopped before it
// (a period of a day) a recording leaves no file, for one module and for several, keeping on or not.
TEST(FixedRate, NoFileIsMadeBeforeTheFirstSlot) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--unit", "1"},
                                                  {"--unit", "1,2"},
                                                  {"--unit", "1", "--keep-recording"},
                                                  {"--unit", "1,2", "--keep-recording"}}) {
    const temp_dir dir = make_temp_dir();
    const simulator gateway = start_simulator(*dir, simulated_line());
    write_config(*dir, modules_config(make_config(gateway.port)));
    std::vector<std::string> argv{PROGRAM_PATH, "--protocol", "tcp", "--period", "86400", "--fixed-rate"};
    argv.insert(argv.end(), options.begin(), options.end());
    const process program = start_process(argv, *dir, "program");
    close_input(program);
    ASSERT_TRUE(wait_for_text(gateway.server->output, "client connected", ample));
    // A file made before the slot would be there within milliseconds of the connection.
    std::this_thread::sleep_for(2s);
    kill(program->pid, SIGTERM);
    ASSERT_EQ(wait_for_exit(program, ample), 0) << testing::PrintToString(options);
    EXPECT_TRUE(results_files(*dir).empty()) << testing::PrintToString(options) << read_file(program->output);
  }
}

}  // namespace
