// The recording in the process itself: the loop and the policy that keeps it going, against a
// scripted module, with outputs that write down every call they receive.
#include "recording/recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "platform/platform.h"
#include "settings/settings.h"
#include "support.h"
#include "text/text.h"

namespace {

// 12.5, 4.0 and 20.0 mA, and 16.0, 16.0, 16.0 mA: with the sensors of make_config (4..20 mA ->
// 0..100) the records "53.125;0.0;100.0" and "75.0;75.0;75.0".
const input_registers fixed{0, 16712, 0, 16512, 0, 16800};
const input_registers sixteen{0, 16768, 0, 16768, 0, 16768};
const std::string timeout = "чтение входных регистров 0–5: модуль не ответил (истекло время ожидания)";

// One step of a scripted module: answer `registers`, or fail with `failure`, or have the operator
// press Ctrl+C while it answers.
struct step {
  input_registers registers = fixed;
  std::string failure;
  bool interrupt = false;
};
step answer(const input_registers& registers) {
  return {registers, {}, false};
}
step fail(const std::string& failure) {
  return {fixed, failure, false};
}
step interrupted() {
  return {fixed, {}, true};
}

// Answers the steps in turn.
register_source scripted(std::vector<step> steps) {
  auto next = std::make_shared<std::size_t>(0);
  return [steps = std::move(steps), next] {
    const step& now = steps.at((*next)++);
    if (!now.failure.empty()) throw std::runtime_error(now.failure);
    if (now.interrupt) request_interrupt();
    return now.registers;
  };
}

std::string values_text(const channel_values& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ";" : "") + (values[i] ? format_number(*values[i]) : "");
  return text;
}

// An output that writes down what it receives, one line a call, into `calls`.
output spy(std::shared_ptr<std::vector<std::string>> calls, std::string name = "") {
  output written;
  written.begin = [=](const recording_begin& begin) { calls->push_back(name + "begin " + begin.titles[1]); };
  written.add_cycle = [=](const cycle& reading) { calls->push_back(name + "cycle " + values_text(reading.values)); };
  written.note = [=](std::string_view text) { calls->push_back(name + "note " + std::string(text)); };
  written.end = [=](const recording_end& end) {
    const char* reasons[] = {"stopped", "cycle failed", "file failed"};
    calls->push_back(name + "end " + reasons[static_cast<int>(end.reason)] + (end.failure.empty() ? "" : ": ") +
                     end.failure);
  };
  return written;
}

// A results file writer whose appends fail with a full disk from the `appends_left`-th on.
int appends_left = 0;
write_result write_until_full(const fs::path& path, std::string_view bytes, write_mode mode) {
  if (mode == write_mode::append && appends_left-- <= 0) return {false, false, write_step::write, errno_code(ENOSPC)};
  return write_file_durably(path, bytes, mode);
}

struct Recording : testing::Test {
  temp_dir dir = make_temp_dir();
  working_dir inside = enter_dir(*dir);
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

  void SetUp() override {
    write_config(*dir, make_config(502));
  }
  void TearDown() override {
    withdraw_interrupt();
  }
};

const std::string begun = "begin Ch1: Ток, мА";
const std::string fixed_cycle[] = {"note [12.5, 4.0, 20.0]", "cycle 53.125;0.0;100.0"};

TEST_F(Recording, TheLoopHandsEveryCycleToItsOutputsUntilOneFails) {
  const struct {
    const char* what;
    std::vector<step> script;
    std::optional<input_registers> first;
    int appends = 1000;          // of the results file before its disk is full
    bool broken_ranges = false;  // config.json has no range for sensor 2
    std::vector<std::string> calls;
    std::string ended;  // how record() ended: its reason, or "Ctrl+C"
  } cases[] = {
      {"a read times out at cycle 3",
       {{}, {}, fail(timeout)},
       std::nullopt,
       1000,
       false,
       {begun, fixed_cycle[0], fixed_cycle[1], fixed_cycle[0], fixed_cycle[1], "end cycle failed: " + timeout},
       "cycle failed"},
      {"the results file fails at cycle 2",
       {{}, {}, {}},
       std::nullopt,
       1,
       false,
       {begun, fixed_cycle[0], fixed_cycle[1], fixed_cycle[0], fixed_cycle[1],
        "end file failed: results_x.csv: не удалось дописать запись: на диске нет места",
        "note Запись последнего цикла не сохранена в файл: <time>;53.125;0.0;100.0"},
       "file failed"},
      {"Ctrl+C during the second read",
       {{}, interrupted()},
       std::nullopt,
       1000,
       false,
       {begun, fixed_cycle[0], fixed_cycle[1], "end stopped"},
       "Ctrl+C"},
      {"the first registers handed in",
       {answer(fixed), fail(timeout)},
       sixteen,
       1000,
       false,
       {begun, "note [16.0, 16.0, 16.0]", "cycle 75.0;75.0;75.0", fixed_cycle[0], fixed_cycle[1],
        "end cycle failed: " + timeout},
       "cycle failed"},
      {"a scaling failure records an empty cycle",
       {{}, fail(timeout)},
       std::nullopt,
       1000,
       true,
       {begun, fixed_cycle[0],
        "note Ошибка при сборе данных: config.json: current_sensors/sensor2/max_range: нет такого ключа", "cycle ;;",
        "end cycle failed: " + timeout},
       "cycle failed"},
      {"a pair that cannot be decoded",
       {answer({0, 16712, 32704, 32704, 0, 16800}), fail(timeout)},
       std::nullopt,
       1000,
       false,
       {begun, "note Both float interpretations seem invalid", "note [12.5, нет, 20.0]",
        "note Ошибка при сборе данных: канал 2: ток не получен", "cycle ;;", "end cycle failed: " + timeout},
       "cycle failed"},
  };
  for (const auto& c : cases) {
    calls->clear();
    nlohmann::json config = make_config(502);
    if (c.broken_ranges) config["current_sensors"]["sensor2"].erase("max_range");
    write_config(*dir, config);
    csv_file file = create_csv_file({"Date Time", "Ch1: Ток, мА", "Ch2: Ток, мА", "Ch3: Ток, мА"}, "results_x");
    file.write = write_until_full;
    appends_left = c.appends;
    const recording_begin begin = begin_of(file);
    std::vector<output> outputs{spy(calls)};
    outputs.push_back(make_results_file_output(std::move(file), outputs.front().note));
    std::string ended;
    try {
      const end_reason reason = record({0, false, std::nullopt, {}}, scripted(c.script), outputs, begin, c.first);
      ended = reason == end_reason::cycle_failed ? "cycle failed" : "file failed";
    } catch (const operator_interrupt&) {
      ended = "Ctrl+C";
      withdraw_interrupt();
    }
    EXPECT_EQ(ended, c.ended) << c.what;
    std::vector<std::string> seen = *calls;
    for (std::string& call : seen) {
      const std::size_t stamp = call.find(": 20");  // the unwritten record's time stamp
      if (call.starts_with("note Запись последнего") && stamp != std::string::npos)
        call.replace(stamp + 2, 19, "<time>");
    }
    EXPECT_EQ(seen, c.calls) << c.what;
    fs::remove_all(*dir / "results_x.csv");
  }
}

// Whatever the console shows of a cycle, the results file holds the same values: one output
// cannot drift from the other, nor can a third built the same way.
TEST_F(Recording, TheConsoleAndTheResultsFileShowTheSameCycles) {
  const column_titles titles{"Date Time", "Ch1: Ток, мА", "Ch2: Ток, мА", "Ch3: Ток, мА"};
  csv_file file = create_csv_file(titles, "results_same");
  std::FILE* console = std::tmpfile();
  std::vector<output> outputs{make_console_output(console, false, 100)};
  outputs.push_back(make_results_file_output(file, outputs.front().note));
  const recording_begin begin = begin_of(file);
  const std::vector<step> script{answer(fixed), answer(sixteen), answer({0, 16712, 32704, 32704, 0, 16800}),
                                 answer({0x1B4E, 0x4148, 0x9AB2, 0x4119, 0x6E60, 0x4183}), fail(timeout)};
  ASSERT_EQ(record({0, false, std::nullopt, {}}, scripted(script), outputs, begin), end_reason::cycle_failed);

  std::rewind(console);
  std::string shown;
  for (int c; (c = std::fgetc(console)) != EOF;) shown += static_cast<char>(c);
  std::fclose(console);
  const std::string csv = read_file("results_same.csv");
  std::vector<std::string> rows_shown;
  static const std::regex row(R"(\| (\S+ \S+) +\| +(\S+) +\| +(\S+) +\| +(\S+) +\|\n)");
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), row); it != std::sregex_iterator(); ++it) {
    std::string record = (*it)[1];
    for (int field = 2; field <= 4; ++field)
      record += ";" + ((*it)[field] == "нет" ? std::string() : (*it)[field].str());
    rows_shown.push_back(record + "\r\n");
  }
  ASSERT_EQ(rows_shown.size(), 4u) << shown;
  std::string records_shown = csv_record(titles);
  for (const std::string& record : rows_shown) records_shown += record;
  EXPECT_EQ(records_shown, csv);
  EXPECT_TRUE(shown.ends_with("Ошибка при чтении регистров: " + timeout + "\n")) << shown;
}

// A recording from options through two outages, in the process itself: the module answers, goes
// silent, refuses the link once, answers again, goes silent, answers again; three recordings,
// each in a new file, every line between them said once, until Ctrl+C.
TEST_F(Recording, KeepRecordingGoesOnThroughTwoOutagesUntilCtrlC) {
  std::vector<std::vector<step>> connections{
      {{}, {}, fail(timeout)}, {},  // refused
      {fail(timeout)},         {{}, answer(sixteen), fail(timeout)},
      {{}, interrupted()},
  };
  std::size_t opened = 0;
  std::vector<std::string> said;
  unattended_plan plan;
  plan.retry_seconds = 0;
  plan.connected_banner = "connected";
  plan.update_holding = true;
  plan.say = [&](std::string_view line) { said.emplace_back(line); };
  std::vector<std::string> holding;
  plan.connect = [&](const nlohmann::json&) {
    const std::vector<step>& steps = connections.at(opened++);
    if (steps.empty()) throw std::runtime_error("соединение отвергнуто");
    return line_connection{[read = scripted(steps)](int, std::optional<std::chrono::milliseconds>) { return read(); },
                           [&](int, int address, std::uint16_t value) {
                             holding.push_back(std::to_string(address) + "=" + std::to_string(value));
                           }};
  };
  plan.outputs = [&](csv_file file, std::string above_table) {
    calls->push_back("outputs for " + std::string(above_table.empty() ? "the first file" : "a later file"));
    std::vector<output> outputs{spy(calls)};
    outputs.push_back(make_results_file_output(std::move(file), outputs.front().note));
    return outputs;
  };
  EXPECT_THROW(keep_recording(plan), operator_interrupt);
  withdraw_interrupt();

  EXPECT_EQ(holding, (std::vector<std::string>{"0=101", "1=102", "2=103", "3=11", "4=12", "5=13", "6=1"}))
      << "written once, the first time the link opened";
  const auto count = [&](std::string_view part) {
    return std::count_if(said.begin(), said.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("connected"), 1);
  EXPECT_EQ(count("Значения Holding-регистров успешно обновлены!"), 1);
  EXPECT_EQ(count("связь не открывается: соединение отвергнуто; следующая попытка через 0 с."), 1);
  EXPECT_EQ(count("модуль недоступен: " + timeout + "; следующая попытка через 0 с."), 1)
      << "a link that opens without an answer makes no file";
  EXPECT_EQ(count("Повторное подключение к модулю каждые 0 с"), 2);
  EXPECT_EQ(count("модуль снова отвечает, начинается новая запись."), 2);
  const std::vector<std::string> expected{"outputs for the first file",
                                          begun,
                                          fixed_cycle[0],
                                          fixed_cycle[1],
                                          fixed_cycle[0],
                                          fixed_cycle[1],
                                          "end cycle failed: " + timeout,
                                          "outputs for a later file",
                                          begun,
                                          fixed_cycle[0],
                                          fixed_cycle[1],
                                          "note [16.0, 16.0, 16.0]",
                                          "cycle 75.0;75.0;75.0",
                                          "end cycle failed: " + timeout,
                                          "outputs for a later file",
                                          begun,
                                          fixed_cycle[0],
                                          fixed_cycle[1],
                                          "end stopped"};
  EXPECT_EQ(*calls, expected);
  const auto files = results_files(*dir);
  ASSERT_EQ(files.size(), 3u);
  std::size_t records = 0;
  for (const fs::path& csv : files) records += count_records(read_file(csv)) - 1;
  EXPECT_EQ(records, 2u + 2 + 1);
}

// A holding update reports how it went; the first missing key stops it, the writes made stay.
TEST_F(Recording, TheHoldingUpdateStopsAtTheFirstProblemAndSaysSo) {
  std::vector<std::string> written;
  const line_connection module{[](int, std::optional<std::chrono::milliseconds>) { return fixed; },
                               [&](int, int address, std::uint16_t value) {
                                 if (address == 6 && value > 200) throw std::runtime_error("отказ модуля");
                                 written.push_back(std::to_string(address) + "=" + std::to_string(value));
                               }};
  nlohmann::json config = make_config(502);
  EXPECT_EQ(update_holding_registers(module, 5, config), "Значения Holding-регистров успешно обновлены!");
  EXPECT_EQ(written.size(), 7u);
  written.clear();
  config["holding_configuration"].erase("ch2_update_period_ms");
  EXPECT_EQ(update_holding_registers(module, 5, config),
            "Ошибка при записи регистров: config.json: holding_configuration/ch2_update_period_ms: нет такого ключа");
  EXPECT_EQ(written, std::vector<std::string>{"0=101"});
  written.clear();
  EXPECT_EQ(update_holding_registers(module, 247, make_config(502)), "Ошибка при записи регистров: отказ модуля");
  EXPECT_EQ(written.size(), 6u);
}

}  // namespace

namespace {

// The two-module example: module 2 has its own sensors and holding values, module 1 the top-level
// ones; both pass the check made before a line is opened.
TEST(ModuleSettings, TheTwoModuleExampleGivesEachModuleItsOwnSections) {
  const nlohmann::json example = parse_config(read_file(fs::path(SOURCE_DIR) / "examples/config-two-modules.json"));
  EXPECT_NO_THROW(check_module_settings(example, {1, 2}, true));
  EXPECT_EQ(section_path(example, 1, "current_sensors"), "current_sensors");
  EXPECT_EQ(section_path(example, 2, "current_sensors"), "modules/2/current_sensors");
  EXPECT_EQ(section_path(example, 2, "holding_configuration"), "modules/2/holding_configuration");
  EXPECT_EQ(section_path(example, std::nullopt, "current_sensors"), "current_sensors") << "the dialogue's";
  EXPECT_EQ(read_column_titles(example, section_path(example, 2, "current_sensors"))[1], "Ch1: Уровень, мм");
}

// A key of `modules` that is not a module id written as plain digits is refused, naming it (else
// module 2's file would be titled and scaled with the top-level sensors); an id that does not
// record now is allowed. A module's section that is not a section says so.
TEST(ModuleSettings, KeysThatAreNotPlainModuleIdsAreRefusedNamingThem) {
  const nlohmann::json example = parse_config(read_file(fs::path(SOURCE_DIR) / "examples/config-two-modules.json"));
  for (const std::string key : {"02", " 2", "2.0", "abc", "-1", "0", "248", ""}) {
    nlohmann::json config = example;
    config["modules"][key] = config["modules"]["2"];
    config["modules"].erase("2");
    EXPECT_EQ(failure_of([&] { check_module_settings(config, {1, 2}, false); }),
              "модуль 1: config.json: modules: ключ " + quote_value(key) +
                  " — не Modbus ID: ключами раздела служат номера модулей от 1 до 247, записанные цифрами без нулей "
                  "впереди, например \"2\"");
  }
  nlohmann::json other = example;
  other["modules"]["247"] = other["modules"]["2"];
  EXPECT_NO_THROW(check_module_settings(other, {1, 2}, true));
  other["modules"]["2"]["current_sensors"] = 5;
  EXPECT_EQ(failure_of([&] { check_module_settings(other, {1, 2}, false); }),
            "модуль 2: config.json: modules/2/current_sensors: должен быть разделом в фигурных скобках { }");
}

}  // namespace
