// The recording in the process itself, against a scripted bus and a clock of the test's own: the
// loop and what a failure means, the policy that keeps it going (a module set aside and asked
// again, a bus lost and opened again), with outputs that write down every call they receive.
#include "recording/recording.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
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
std::function<input_registers()> scripted(std::vector<step> steps) {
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
  written.add_cycle = [=](const cycle_record& record) {
    calls->push_back(name + "cycle " + values_text(record.reading.values));
  };
  written.note = [=](std::string_view text) { calls->push_back(name + "note " + std::string(text)); };
  written.end = [=](const recording_end& end) {
    const char* reasons[] = {"stopped", "cycle failed", "file failed"};
    calls->push_back(name + "end " + reasons[static_cast<int>(end.reason)] + (end.said.empty() ? "" : ": ") + end.said);
  };
  return written;
}

// A results file writer whose appends fail with a full disk from the `appends_left`-th on.
int appends_left = 0;
write_result write_until_full(const fs::path& path, std::string_view bytes, write_mode mode) {
  if (mode == write_mode::append && appends_left-- <= 0) return {false, false, write_step::write, errno_code(ENOSPC)};
  return write_file_durably(path, bytes, mode);
}

// The bus of scripted modules: each unit answers its own steps in turn; a failure that names
// "link" is the bus itself going.
struct scripted_bus {
  std::map<int, std::vector<step>> steps;
  bool refuses = false;  // the bus does not open
};

bus_connection connection_of(const scripted_bus& script, std::vector<std::string>& holding) {
  if (script.refuses) throw std::runtime_error("соединение отвергнуто");
  std::map<int, std::function<input_registers()>> modules;
  for (const auto& [unit, steps] : script.steps) modules[unit] = scripted(steps);
  return {[modules](int unit, std::optional<std::chrono::milliseconds>) {
            try {
              return modules.at(unit)();
            } catch (const std::runtime_error& e) {
              if (std::string_view(e.what()).starts_with("link")) throw link_error(e.what());
              throw;
            }
          },
          [&holding](int unit, int address, std::uint16_t value) {
            holding.push_back(fmt::format("{}:{}={}", unit, address, value));
          }};
}

struct Recording : testing::Test {
  temp_dir dir = make_temp_dir();
  working_dir inside = enter_dir(*dir);
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  fake_time time;
  pacing_clock clock = time.clock();
  nlohmann::json config = make_config(502);
  std::vector<scripted_bus> buses;  // each opening of the bus takes the next
  std::size_t opened = 0;
  std::vector<std::string> holding;
  int appends = 1000;  // of each results file before its disk is full

  void TearDown() override {
    withdraw_interrupt();
  }

  // The world of a recording in this test: config.json as `config` holds it, the scripted buses
  // in turn, outputs that write down their calls (each unit's marked with its id when there are
  // several) beside the real results file.
  recording_world world() {
    recording_world made;
    made.read_settings = [this] { return parse_configuration(config.dump()); };
    made.open = [this](const configuration&) { return connection_of(buses.at(opened++), holding); };
    made.opened = [this] { time.said.push_back("connected"); };
    made.outputs = [this](csv_file file, const module& unit, const recording_story& story) {
      calls->push_back(mark_of(unit) + "outputs for " + (story.files == 0 ? "the first file" : "a later file"));
      file.write = write_until_full;
      appends_left = appends;
      std::vector<output> outputs{spy(calls, mark_of(unit))};
      outputs.push_back(make_results_file_output(std::move(file), outputs.front().note));
      return outputs;
    };
    made.say = time.say();
    made.clock = &clock;
    return made;
  }

  // How the recording of `plan` ended: its reason, or "Ctrl+C".
  std::string ending_of(const recording_plan& plan) {
    try {
      return run_recording(plan, world()) == end_reason::cycle_failed ? "cycle failed" : "file failed";
    } catch (const operator_interrupt&) {
      withdraw_interrupt();
      return "Ctrl+C";
    }
  }

  std::size_t said(std::string_view part) const {
    return static_cast<std::size_t>(std::count_if(time.said.begin(), time.said.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    }));
  }
};

recording_plan plan_for(std::vector<module> modules, bool keep_recording) {
  recording_plan plan;
  plan.modules = std::move(modules);
  plan.keep_recording = keep_recording;
  return plan;
}

const module only{1, true, false};

const std::string begun = "begin Ch1: Ток, мА";
const std::string fixed_cycle[] = {"note [12.5, 4.0, 20.0]", "cycle 53.125;0.0;100.0"};
const std::string read_failure = "Ошибка при чтении регистров: ";

// Without keep_recording (the dialogue's way, and options without it) the file is made first,
// every cycle goes to every output, and the first failure ends the recording with its line.
TEST_F(Recording, TheLoopHandsEveryCycleToItsOutputsUntilOneFails) {
  const struct {
    const char* what;
    std::vector<step> script;
    int appends = 1000;          // of the results file before its disk is full
    bool broken_ranges = false;  // config.json has no range for sensor 2
    std::vector<std::string> calls;
    std::string ended;  // how the recording ended: its reason, or "Ctrl+C"
  } cases[] = {
      {"a read times out at cycle 3",
       {{}, {}, fail(timeout)},
       1000,
       false,
       {"outputs for the first file", begun, fixed_cycle[0], fixed_cycle[1], fixed_cycle[0], fixed_cycle[1],
        "end cycle failed: " + read_failure + timeout},
       "cycle failed"},
      {"the results file fails at cycle 2",
       {{}, {}, {}},
       1,
       false,
       {"outputs for the first file", begun, fixed_cycle[0], fixed_cycle[1], fixed_cycle[0], fixed_cycle[1],
        "end file failed: " + read_failure + "results_<file>: не удалось дописать запись: на диске нет места",
        "note Запись последнего цикла не сохранена в файл: <time>;53.125;0.0;100.0"},
       "file failed"},
      {"Ctrl+C during the second read",
       {{}, interrupted()},
       1000,
       false,
       {"outputs for the first file", begun, fixed_cycle[0], fixed_cycle[1], "end stopped"},
       "Ctrl+C"},
      {"a scaling failure records an empty cycle",
       {{}, fail(timeout)},
       1000,
       true,
       {"outputs for the first file", begun, fixed_cycle[0],
        "note Ошибка при сборе данных: config.json: current_sensors/sensor2/max_range: нет такого ключа", "cycle ;;",
        "end cycle failed: " + read_failure + timeout},
       "cycle failed"},
      {"a pair that cannot be decoded",
       {answer({0, 16712, 32704, 32704, 0, 16800}), fail(timeout)},
       1000,
       false,
       {"outputs for the first file", begun, "note Both float interpretations seem invalid", "note [12.5, нет, 20.0]",
        "note Ошибка при сборе данных: канал 2: ток не получен", "cycle ;;",
        "end cycle failed: " + read_failure + timeout},
       "cycle failed"},
  };
  for (const auto& c : cases) {
    calls->clear();
    config = make_config(502);
    if (c.broken_ranges) config["current_sensors"]["sensor2"].erase("max_range");
    buses = {{{{1, c.script}}}};
    opened = 0;
    appends = c.appends;
    EXPECT_EQ(ending_of(plan_for({only}, false)), c.ended) << c.what;
    std::vector<std::string> seen = *calls;
    for (std::string& call : seen) {
      call = std::regex_replace(call, std::regex("results_[-_0-9]+\\.csv"), "results_<file>");
      call = std::regex_replace(call, std::regex(": \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d;"), ": <time>;");
    }
    EXPECT_EQ(seen, c.calls) << c.what;
    for (const fs::path& file : results_files(*dir)) fs::remove(file);
  }
}

// Whatever the console shows of a cycle, the results file holds the same values: one output
// cannot drift from the other, nor can a third built the same way.
TEST_F(Recording, TheConsoleAndTheResultsFileShowTheSameCycles) {
  std::FILE* console = std::tmpfile();
  buses = {{{{1,
              {answer(fixed), answer(sixteen), answer({0, 16712, 32704, 32704, 0, 16800}),
               answer({0x1B4E, 0x4148, 0x9AB2, 0x4119, 0x6E60, 0x4183}), fail(timeout)}}}}};
  recording_world made = world();
  made.outputs = [&](csv_file file, const module&, const recording_story&) {
    std::vector<output> outputs{make_console_output(console, false, 100)};
    outputs.push_back(make_results_file_output(std::move(file), outputs.front().note));
    return outputs;
  };
  ASSERT_EQ(run_recording(plan_for({only}, false), made), end_reason::cycle_failed);

  std::rewind(console);
  std::string shown;
  for (int c; (c = std::fgetc(console)) != EOF;) shown += static_cast<char>(c);
  std::fclose(console);
  const std::string csv = read_file(results_files(*dir).at(0));
  std::vector<std::string> rows_shown;
  static const std::regex row(R"(\| (\S+ \S+) +\| +(\S+) +\| +(\S+) +\| +(\S+) +\|\n)");
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), row); it != std::sregex_iterator(); ++it) {
    std::string record = (*it)[1];
    for (int field = 2; field <= 4; ++field)
      record += ";" + ((*it)[field] == "нет" ? std::string() : (*it)[field].str());
    rows_shown.push_back(record + "\r\n");
  }
  ASSERT_EQ(rows_shown.size(), 4u) << shown;
  std::string records_shown = csv_record(column_titles{"Date Time", "Ch1: Ток, мА", "Ch2: Ток, мА", "Ch3: Ток, мА"});
  for (const std::string& record : rows_shown) records_shown += record;
  EXPECT_EQ(records_shown, csv);
  EXPECT_TRUE(shown.ends_with(read_failure + timeout + "\n")) << shown;
}

// One module kept recording through two outages: it answers, goes silent, the bus refuses once,
// the module is silent once more, answers again (its first registers the new file's first record),
// goes silent, answers again; three recordings, each in a new file, every line between them said
// once, until Ctrl+C. No real second is waited.
TEST_F(Recording, KeepRecordingGoesOnThroughTwoOutagesUntilCtrlC) {
  buses = {{{{1, {{}, {}, fail(timeout)}}}},
           {{}, true},
           {{{1, {fail(timeout)}}}},
           {{{1, {answer(sixteen), {}, fail(timeout)}}}},
           {{{1, {{}, interrupted()}}}}};
  recording_plan plan = plan_for({only}, true);
  plan.update_holding = true;
  EXPECT_EQ(ending_of(plan), "Ctrl+C");

  EXPECT_EQ(holding, (std::vector<std::string>{"1:0=101", "1:1=102", "1:2=103", "1:3=11", "1:4=12", "1:5=13", "1:6=1"}))
      << "written once, the first time the bus opened";
  EXPECT_EQ(said("connected"), 1u);
  EXPECT_EQ(said("Значения Holding-регистров успешно обновлены!"), 1u);
  EXPECT_EQ(said("связь не открывается: соединение отвергнуто; следующая попытка через 10 с."), 1u);
  EXPECT_EQ(said("модуль недоступен: " + timeout + "; следующая попытка через 10 с."), 1u)
      << "a bus that opens without an answer makes no file";
  EXPECT_EQ(said("Повторное подключение к модулю каждые 10 с"), 2u);
  EXPECT_EQ(said("модуль снова отвечает, начинается новая запись."), 2u);
  const std::vector<std::string> expected{"outputs for the first file",
                                          begun,
                                          fixed_cycle[0],
                                          fixed_cycle[1],
                                          fixed_cycle[0],
                                          fixed_cycle[1],
                                          "end cycle failed: " + read_failure + timeout,
                                          "outputs for a later file",
                                          begun,
                                          "note [16.0, 16.0, 16.0]",
                                          "cycle 75.0;75.0;75.0",
                                          fixed_cycle[0],
                                          fixed_cycle[1],
                                          "end cycle failed: " + read_failure + timeout,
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

// Several modules kept recording: module 2 goes silent and is set aside while 1 and 3 go on; it is
// asked again once the retry is due (with the short patience) and starts a new file; then the
// bus itself goes, every recording ends, and the bus is opened again.
TEST_F(Recording, AModuleIsSetAsideAndAskedAgainAndALostBusIsOpenedAgain) {
  const module one{1, true, true}, two{2, true, true}, three{3, true, true};
  // At period 1 a cycle is a second of the fake clock: module 2 fails at the 4th, is asked again
  // at about 14 s and 24 s in vain and answers at about 34 s; the bus goes at module 1's 46th read.
  std::vector<step> two_goes_silent(3);
  for (int i = 0; i < 3; ++i) two_goes_silent.push_back(fail(timeout));
  two_goes_silent.resize(60);
  std::vector<step> link_goes(45);
  link_goes.push_back(fail("link: соединение с модулем разорвано"));
  const std::vector<step> steady_answers(60);
  buses = {{{{1, link_goes}, {2, two_goes_silent}, {3, steady_answers}}},
           {{{1, {{}, interrupted()}}, {2, steady_answers}, {3, steady_answers}}}};
  recording_plan plan = plan_for({one, two, three}, true);
  plan.poll_period = 1;
  EXPECT_EQ(ending_of(plan), "Ctrl+C");

  EXPECT_EQ(said("id2: "), 3u) << "set aside, back, and back once the bus opened again";
  EXPECT_EQ(said("модуль 2 отставлен, его файл закрыт; спрашиваю его каждые 10 с."), 1u);
  EXPECT_EQ(said("модуль 2 снова отвечает, начинается новая запись."), 2u);
  EXPECT_EQ(said("модуль 3 снова отвечает, начинается новая запись."), 1u);
  EXPECT_EQ(said("связь с модулями потеряна (link: соединение с модулем разорвано); все модули отставлены, повторное "
                 "подключение через 10 с."),
            1u);
  EXPECT_EQ(opened, 2u);
  const auto count = [&](const std::string& call) { return std::count(calls->begin(), calls->end(), call); };
  EXPECT_EQ(count("id2: end cycle failed: " + read_failure + timeout), 1);
  EXPECT_EQ(count("id3: end cycle failed: " + read_failure + "связь с модулями потеряна"), 1);
  EXPECT_EQ(count("id1: end stopped"), 1) << "the second bus's recording, at Ctrl+C";
  EXPECT_EQ(count("id2: outputs for a later file"), 2) << "after the silence, and after the bus came back";
  // Module 2 is asked once every 10 s of the fake clock, not once a cycle: three failed reads took
  // module 1 through 45 cycles of its own.
  EXPECT_EQ(std::count(calls->begin(), calls->end(), "id1: " + fixed_cycle[1]), 45 + 1);
}

// A holding update reports how it went; the first missing key stops it, the writes made stay.
TEST_F(Recording, TheHoldingUpdateStopsAtTheFirstProblemAndSaysSo) {
  std::vector<std::string> written;
  const bus_connection bus{[](int, std::optional<std::chrono::milliseconds>) { return fixed; },
                           [&](int, int address, std::uint16_t value) {
                             if (address == 6 && value > 200) throw std::runtime_error("отказ модуля");
                             written.push_back(std::to_string(address) + "=" + std::to_string(value));
                           }};
  const auto holding_of = [](const nlohmann::json& config) {
    return settings_of(parse_configuration(config.dump()), {1, false, false}).holding;
  };
  EXPECT_EQ(update_holding_registers(bus, {5}, holding_of(config)), "Значения Holding-регистров успешно обновлены!");
  EXPECT_EQ(written.size(), 7u);
  written.clear();
  nlohmann::json missing = config;
  missing["holding_configuration"].erase("ch2_update_period_ms");
  EXPECT_EQ(update_holding_registers(bus, {5}, holding_of(missing)),
            "Ошибка при записи регистров: config.json: holding_configuration/ch2_update_period_ms: нет такого ключа");
  EXPECT_EQ(written, std::vector<std::string>{"0=101"});
  written.clear();
  EXPECT_EQ(update_holding_registers(bus, {247}, holding_of(config)), "Ошибка при записи регистров: отказ модуля");
  EXPECT_EQ(written.size(), 6u);
}

}  // namespace
