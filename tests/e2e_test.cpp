// End-to-end runs of the real program against the simulated module, with piped answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <thread>

#include "support.h"

namespace {

// The prompts end without a newline. Piped answers are not echoed, so whatever the program prints
// next follows on the same line, and the expected texts below are joined accordingly.
const std::string continue_prompt = "Нажмите Enter для продолжения...";
const std::string start_prompt = "0 - завершить программу, 1 - начать запись: ";
// The parentheses matter: braces would pick the initializer-list constructor and give the two
// characters '+' and '-' instead of 43 dashes.
const std::string banner_rule(43, '-');

std::string golden(const char* name) {
  return read_file(fs::path(GOLDEN_DIR) / name);
}

// Each screen ends in its own Enter prompt, which is why piped input for the dialogue has to begin
// with two empty lines.
std::string screens() {
  return golden("title_screen.txt") + continue_prompt + golden("annotation_screen.txt") + continue_prompt;
}

// The three questions, each answered (the answers are not echoed).
const std::string three_questions =
    "Выберите протокол обмена данными.\n"
    "0 - Modbus RTU, 1 - Modbus TCP: Введите Modbus ID устройства:\n"
    "Значение в диапазоне 1...127: Введите период опроса устройства для записи значений.\n"
    "Период опроса прибора в секундах: ";

// The text runs from the protocol question up to the holding-register question, whose answer the
// caller supplies. It therefore fits only runs where the link opened.
std::string dialogue_until_connected(std::string_view protocol_name) {
  return three_questions + banner_rule + "\nУспешное подключение устройства Modbus " + std::string(protocol_name) +
         "!\n" + banner_rule +
         "\nЖелаете обновить значения Holding-регистров прибора?\n0 - не обновлять, 1 - обновить: ";
}

// Googletest builds a new fixture object for each test, so each one gets its own folder for
// config.json, the results and the captured output. Tests that loop over cases either reuse this
// folder or make one per case when leftovers would disturb the counts.
struct E2E : testing::Test {
  temp_dir dir = make_temp_dir();

  // The simulator has to start first, because the configuration needs the port it listens on. A
  // test that wants other settings overwrites config.json afterwards, before the program reads it.
  simulator start_module(const std::vector<std::string>& options = {}) {
    simulator sim = start_simulator(*dir, options);
    write_config(*dir, make_config(sim.port));
    return sim;
  }
  // Reads what has been written so far, so two calls can differ while the program runs. Compare
  // whole texts only after wait_for_exit.
  std::string output(const process& program) const {
    return read_file(program->output);
  }
};

TEST_F(E2E, DeclinedStartShowsTheScreensAndTheDialogueExactly) {
  const simulator sim = start_module();
  const process program = start_program(*dir);
  // questions takes the protocol (1 for TCP, 0 for RTU), the Modbus ID and the period. The two
  // zeros then decline the holding update and the recording.
  send_input(program, questions(1, 1, 1) + "0\n0\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_EQ(output(program), screens() + dialogue_until_connected("TCP") +
                                 "Программа готова начать запись данных в файл. Требуется подтверждение.\n" +
                                 start_prompt + "Благодарим за использование приложения!\n");
  EXPECT_TRUE(results_files(*dir).empty());
  // The simulator is a separate process and may log the disconnect after the program has exited,
  // so the text is awaited rather than read once.
  EXPECT_TRUE(wait_for_text(sim.server->output, "client disconnected", ample));
}

TEST_F(E2E, HoldingUpdateWritesTheSevenRegistersInOrder) {
  const simulator sim = start_module({"--unit", "5"});
  const process program = start_program(*dir);
  // The 1 asks for the holding update, and the 0 then declines the recording, so the update is the
  // only thing this run writes to the module.
  send_input(program, questions(1, 5, 1) + "1\n0\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_NE(output(program).find("1 - обновить: Значения Holding-регистров успешно обновлены!\n"
                                 "Программа готова начать запись"),
            std::string::npos);
  const std::string log = read_file(sim.server->output);
  // One search over the joined lines proves both order and adjacency: a swapped, repeated or extra
  // write in between would break the match. The last register receives the Modbus ID given in the
  // dialogue, here 5.
  EXPECT_NE(log.find("holding register 0 <- 101\nkalmeno-sim: holding register 1 <- 102\n"
                     "kalmeno-sim: holding register 2 <- 103\nkalmeno-sim: holding register 3 <- 11\n"
                     "kalmeno-sim: holding register 4 <- 12\nkalmeno-sim: holding register 5 <- 13\n"
                     "kalmeno-sim: holding register 6 <- 5\n"),
            std::string::npos)
      << log;
}

TEST_F(E2E, HoldingUpdateStopsAtTheFirstBadValueAndTheDialogueGoesOn) {
  // The second of the seven values is spoiled in three ways: missing, fractional and too large.
  // 70000 does not fit a register, and cutting it to 16 bits would write 4464 instead of reporting
  // it.
  const struct {
    std::string key;
    nlohmann::json value;  // null: the key is removed
    std::string description;
  } cases[] = {
      {"ch2_update_period_ms", nullptr, "config.json: holding_configuration/ch2_update_period_ms: нет такого ключа"},
      {"ch2_update_period_ms", 1.5,
       "config.json: holding_configuration/ch2_update_period_ms: должно быть целым числом от 0 до 65535, указано 1.5"},
      {"ch2_update_period_ms", 70000,
       "config.json: holding_configuration/ch2_update_period_ms: должно быть целым числом от 0 до 65535, указано "
       "70000"},
  };
  for (const auto& c : cases) {
    const simulator sim = start_module();
    nlohmann::json config = make_config(sim.port);
    if (c.value.is_null()) {
      config["holding_configuration"].erase(c.key);
    } else {
      config["holding_configuration"][c.key] = c.value;
    }
    // Replaces the valid file start_module has just written, and must come before the program
    // starts.
    write_config(*dir, config);
    const process program = start_program(*dir);
    send_input(program, questions(1, 1, 1) + "1\n0\n");
    ASSERT_EQ(wait_for_exit(program, ample), 0);
    EXPECT_NE(output(program).find("1 - обновить: Ошибка при записи регистров: " + c.description +
                                   "\nПрограмма готова начать запись"),
              std::string::npos)
        << output(program);
    const std::string log = read_file(sim.server->output);
    // Register 0 is written before the bad value is reached, and it stays written: the update is
    // not all-or-nothing. Register 1, whose value is bad, and the last register must not appear in
    // the log.
    EXPECT_NE(log.find("holding register 0 <- 101"), std::string::npos);
    EXPECT_EQ(log.find("holding register 1"), std::string::npos);
    EXPECT_EQ(log.find("holding register 6"), std::string::npos);
  }
}

TEST_F(E2E, ALinkThatCannotBeOpenedGivesOnlyItsMessage) {
  write_config(*dir, make_config(unused_port()));
  const process program = start_program(*dir);
  // Only the three questions are answered, since the dialogue must end at the failed connection.
  // The status is still 0 here, while a run started with options reports the same failure as 1.
  send_input(program, questions(1, 1, 1));
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_EQ(output(program),
            screens() + three_questions + "Не удалось подключиться к устройству. Проверьте настройки.\n");
}

TEST_F(E2E, CtrlCAtTheStartQuestionEndsOnANewLineAndClosesTheLink) {
  const simulator sim = start_module();
  const process program = start_program(*dir);
  send_input(program, questions(1, 1, 1) + "0\n");
  // The signal must not be sent before the prompt is visible, or it could arrive at an earlier
  // stage, where Ctrl+C ends the program differently.
  ASSERT_TRUE(wait_for_text(program->output, start_prompt, ample));
  kill(program->pid, SIGINT);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_TRUE(output(program).ends_with(start_prompt + interrupt_message));
  EXPECT_TRUE(wait_for_text(sim.server->output, "client disconnected", ample));
}

TEST_F(E2E, CtrlCBeforeTheConfigurationIsReadEndsAtOnceWithoutAMessage) {
  // No configuration is written and no module is started: the first screen appears before either
  // is needed.
  const process program = start_program(*dir);
  ASSERT_TRUE(wait_for_text(program->output, continue_prompt, ample));
  kill(program->pid, SIGINT);
  // A negative result stands for death by that signal, so at this stage SIGINT still kills the
  // process outright instead of being turned into an orderly end.
  EXPECT_EQ(wait_for_exit(program, ample), -SIGINT);
  EXPECT_EQ(output(program).find("Остановка"), std::string::npos);
}

TEST_F(E2E, EntriesThatAreNotIntegersAreAskedForAgain) {
  const simulator sim = start_module();
  const process program = start_program(*dir);
  // After two Enters, the protocol question gets five bad answers: "abc", an empty line, a number
  // too large for 64 bits, "+-1" and "1.0". Then " 1 ", "+1" and " -3\t" are taken as protocol,
  // Modbus ID and period, which shows that surrounding blanks and a single sign are allowed. The
  // last two zeros decline the update and the recording.
  send_input(program, "\n\nabc\n\n99999999999999999999\n+-1\n1.0\n 1 \n+1\n -3\t\n0\n0\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  const std::string text = output(program);
  const std::string hint = "Введите целое число, например 1.\n";
  std::size_t hints = 0;
  for (std::size_t at = text.find(hint); at != std::string::npos; at = text.find(hint, at + 1)) ++hints;
  // The empty line counts as a bad entry too; the two empty lines before it only answered the
  // Enter prompts.
  EXPECT_EQ(hints, 5u);
  EXPECT_NE(text.find("Modbus TCP!"), std::string::npos);  // " 1 " chose TCP
  EXPECT_NE(text.find("Благодарим за использование приложения!"), std::string::npos);
}

TEST_F(E2E, ProblemsBeforeTheLinkIsOpenEndWithAClearMessageAndStatusOne) {
  const simulator sim = start_module();
  nlohmann::json no_port = make_config(sim.port);
  no_port["connection_settings"]["tcp_settings"].erase("port");
  nlohmann::json wrapping_port = make_config(sim.port);
  // Cut to 16 bits, this number is exactly the simulator's port, so a program that wrapped it
  // would connect and carry on. Only a range check gives the expected message.
  wrapping_port["connection_settings"]["tcp_settings"]["port"] = sim.port + 65536;
  // The last two rows have a valid configuration but run out of input: one after the protocol
  // answer, the other at the question whether to start recording.
  const struct {
    std::optional<nlohmann::json> config;
    std::string input;
    std::string message;
  } cases[] = {
      {std::nullopt, questions(1, 1, 1), "Работа программы прервана: config.json: файл не найден в папке "},
      {no_port, questions(1, 1, 1),
       "Работа программы прервана: config.json: connection_settings/tcp_settings/port: нет такого ключа"},
      {wrapping_port, questions(1, 1, 1),
       "Работа программы прервана: config.json: connection_settings/tcp_settings/port: должно быть целым числом от 1 "
       "до 65535, указано " +
           std::to_string(sim.port + 65536) + "\n"},
      {make_config(sim.port), "\n\n1\n", "Работа программы прервана: стандартный ввод закрыт, ответ не получен"},
      {make_config(sim.port), questions(1, 1, 1) + "0\n", "Работа программы прервана: стандартный ввод закрыт"},
  };
  for (const auto& c : cases) {
    // Without this, the first row would find the file start_module wrote, and its "not found"
    // message would never appear.
    fs::remove(*dir / "config.json");
    if (c.config) write_config(*dir, *c.config);
    const process program = start_program(*dir);
    send_input(program, c.input);
    // Closing the pipe makes the next read see the end of input. Left open, the program would wait
    // for an answer and the test would run into its time limit.
    close_input(program);
    EXPECT_EQ(wait_for_exit(program, ample), 1) << c.message;
    // The message is looked for in standard output, and the check below requires standard error to
    // hold nothing of the program's own.
    EXPECT_NE(output(program).find(c.message), std::string::npos) << output(program);
    // Only `clear` speaks on standard error here (the tests run it without a terminal type).
    EXPECT_EQ(std::regex_replace(read_file(program->errors), std::regex("TERM environment variable not set.\n"), ""),
              "");
  }
}

// Registers 12.5 mA, 4.0 mA and 20.0 mA, low-order word first; with 4..20 mA -> 0..100: 53.125, 0.0, 100.0.

TEST_F(E2E, RecordsAtPeriodZeroUntilTheModuleStopsAnswering) {
  // The module answers three requests and then falls silent. With period zero there is no wait in
  // between, so the run gives exactly three records and ends by itself.
  const simulator sim = start_module({"--regs", fixed_currents, "--fault", "silent", "--fault-after", "3"});
  const process program = start_program(*dir);
  // After the three questions, 0 declines the holding update, 1 starts the recording and the empty
  // line answers the Enter prompt that follows.
  send_input(program, questions(1, 1, 0) + "0\n1\n\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);

  const auto files = results_files(*dir);
  ASSERT_EQ(files.size(), 1u);
  // The first channel is (12.5 - 4) / 16 * 100 = 53.125. The other two sit at the ends of the
  // current range and give 0.0 and 100.0.
  expect_records(read_file(files[0]), {"53.125;0.0;100.0", "53.125;0.0;100.0", "53.125;0.0;100.0"});

  const std::string text = output(program);
  // The first list of currents follows the Enter prompt on the same line, because the piped Enter
  // is not echoed.
  EXPECT_NE(text.find("Создан файл: " + files[0].filename().string() +
                      "\nДля остановки программы нажмите Ctrl+C\nДля продолжения нажмите Enter...[12.5, 4.0, 20.0]\n"),
            std::string::npos)
      << text;
  // Into a file the table is a log: its header once, then each cycle's row.
  const std::regex row(R"(\| \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \|\s+53\.125 \|\s+0\.0 \|\s+100\.0 \|\n)");
  // The distance between the two iterators is the number of matches, here one table row for each
  // recorded cycle.
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), row), std::sregex_iterator()), 3);
  const std::regex titles(R"(\| Date Time +\| Ch1: )");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), titles), std::sregex_iterator()), 1);
  EXPECT_TRUE(
      text.ends_with("+\nОшибка при чтении регистров: чтение входных регистров 0–5: "
                     "модуль не ответил (истекло время ожидания)\n"))
      << text.substr(text.size() - 300);
}

TEST_F(E2E, AChannelThatCannotBeDecodedLeavesTheWholeCycleEmpty) {
  const simulator sim =
      start_module({"--regs", "0,16712,32704,32704,0,16800", "--fault", "silent", "--fault-after", "1"});
  const process program = start_program(*dir);
  send_input(program, questions(1, 1, 0) + "0\n1\n\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  const std::string text = output(program);
  // The decoded list still shows the good channels, with only the second one missing. The values
  // are dropped later, when the cycle's record is made.
  EXPECT_NE(text.find("Both float interpretations seem invalid\n[12.5, нет, 20.0]\n"
                      "Ошибка при сборе данных: канал 2: ток не получен\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(:\d\d \|\s+нет \|\s+нет \|\s+нет \|\n)")));
  // Two separators with nothing around them are three empty values: a failed cycle still leaves a
  // record in the file.
  expect_records(read_file(results_files(*dir).at(0)), {";;"});
}

TEST_F(E2E, ANegativePeriodFailsTheFirstWaitAfterItsRecord) {
  const simulator sim = start_module({"--regs", fixed_currents});
  const process program = start_program(*dir);
  // The dialogue accepts -1, because it checks only that the entry is an integer. The option
  // --period refuses the same value at once.
  send_input(program, questions(1, 1, -1) + "0\n1\n\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_TRUE(output(program).ends_with(
      "+\nОшибка при чтении регистров: период опроса -1 с меньше нуля, ожидание невозможно\n"));
  // The wait comes after the record is written, so the first cycle is already in the file when the
  // negative period ends the recording.
  expect_records(read_file(results_files(*dir).at(0)), {"53.125;0.0;100.0"});
}

TEST_F(E2E, CtrlCDuringTheWaitEndsAtOnceWithEveryRecordKept) {
  const simulator sim = start_module({"--regs", fixed_currents});
  const process program = start_program(*dir);
  // An hour's period: only a wait that wakes on Ctrl+C ends within the test's patience.
  send_input(program, questions(1, 1, 3600) + "0\n1\n\n");
  // Once the record can be read, the cycle's work on the file is done and what remains is the long
  // wait that the signal has to interrupt.
  const fs::path csv = wait_for_records(*dir, 1);
  kill(program->pid, SIGINT);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_TRUE(output(program).ends_with("|\n" + interrupt_message.substr(1)) ||
              output(program).ends_with(interrupt_message));
  expect_records(read_file(csv), {"53.125;0.0;100.0"});
  EXPECT_TRUE(wait_for_text(sim.server->output, "client disconnected", ample));
}

// A results file that cannot be written for any reason but another program holding it ends the
// recording with the failure and the record that was not written, and says nothing of a queue.
TEST_F(E2E, AResultsFileReplacedByAFolderEndsWithTheFailureAndTheUnwrittenRecord) {
  const simulator sim = start_module({"--regs", fixed_currents});
  const process program = start_program(*dir);
  send_input(program, questions(1, 1, 1) + "0\n1\n\n");
  // The file is swapped only after a complete record. With a period of one second, the folder
  // takes its name before a later cycle tries to append.
  const fs::path csv = wait_for_records(*dir, 1);
  fs::remove(csv);
  fs::create_directory(csv);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  const std::string name = csv.filename().string();
  // The dot in the file name is escaped so that it matches only itself. The record that could not
  // be written is printed with its date, time and values, so the measurement can still be
  // recovered from the output.
  EXPECT_TRUE(std::regex_search(
      output(program),
      std::regex("\\+\nОшибка при чтении регистров: " + std::regex_replace(name, std::regex("\\."), "\\.") +
                 ": не удалось открыть файл для записи: это папка, а не файл\n"
                 "Запись последнего цикла не сохранена в файл: [-0-9]+ [:0-9]+;53\\.125;0\\.0;100\\.0\n$")))
      << output(program);
  EXPECT_EQ(output(program).find("другой программе"), std::string::npos);
}

TEST_F(E2E, ConfigurationEditsDuringRecordingApplyFromTheNextCycle) {
  // All three channels read 12.5, so any difference between the records comes from the
  // configuration and not from the module.
  const simulator sim = start_module({"--regs", "0,16712,0,16712,0,16712"});
  const process program = start_program(*dir);
  send_input(program, questions(1, 1, 1) + "0\n1\n\n");

  const fs::path csv = wait_for_records(*dir, 1);
  nlohmann::json edited = make_config(sim.port);
  // With the range 0..200, the second channel becomes (12.5 - 4) / 16 * 200 = 106.25, and the
  // other two stay at 53.125.
  edited["current_sensors"]["sensor2"]["max_range"] = 200;
  edited["current_sensors"]["sensor2"]["value"] = "Другое";
  write_config(*dir, edited);
  // Each edit waits for the next record, so the file shows one cycle per configuration. Two edits
  // within one period would lose a step, and the expected list would no longer match.
  wait_for_records(*dir, 2);
  fs::remove(*dir / "config.json");
  wait_for_records(*dir, 3);
  write_config(*dir, make_config(sim.port));
  wait_for_records(*dir, 4);
  kill(program->pid, SIGINT);
  ASSERT_EQ(wait_for_exit(program, ample), 0);

  // The missing file costs only the cycle that needed it: that record is empty, and the next one
  // is normal again once the file is back.
  expect_records(read_file(csv), {"53.125;53.125;53.125", "53.125;106.25;53.125", ";;", "53.125;53.125;53.125"}, true);
  const std::string text = output(program);
  EXPECT_NE(text.find("Ошибка при сборе данных: config.json: файл не найден в папке "), std::string::npos);
  EXPECT_EQ(text.find("Другое"), std::string::npos);  // the titles stay as they were at the start
}

// Started with the three options, the program records without a word of dialogue: no screens, no
// questions, no Enter; --update-holding writes the holding registers first.
TEST_F(E2E, OptionsStartARecordingWithoutAWordOfDialogue) {
  const struct {
    std::vector<std::string> extra;
    const char* holding;  // what the output says about the holding registers, if anything
  } cases[] = {
      {{}, nullptr},
      {{"--update-holding"}, "Значения Holding-регистров успешно обновлены!\n"},
  };
  for (const auto& c : cases) {
    // Each case gets a folder of its own; a shared one would still hold the results file of the
    // first run and break the check for a single file.
    const temp_dir run_dir = make_temp_dir();
    // Both cases expect three records after three answered reads, so writing the holding registers
    // does not use up the answers counted by --fault-after.
    const simulator sim =
        start_simulator(*run_dir, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", "3"});
    write_config(*run_dir, make_config(sim.port));
    std::vector<std::string> argv{PROGRAM_PATH, "--protocol", "tcp", "--unit", "1", "--period", "0"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const process program = start_process(argv, *run_dir, "program");
    // Input is at its end from the start, so any question still asked would end the program with
    // the "input closed" failure and show up in the output.
    close_input(program);
    ASSERT_EQ(wait_for_exit(program, ample), 1) << "the module stopped answering";

    const std::string text = read_file(program->output);
    const std::string connected = banner_rule + "\nУспешное подключение устройства Modbus TCP!\n" + banner_rule + "\n";
    // The output must start with the banner, which rules out screens or questions ahead of it.
    // Only the update message may stand between the banner and the line about the new file.
    EXPECT_TRUE(text.starts_with(connected + (c.holding ? c.holding : "") + "Создан файл: results_")) << text;
    EXPECT_NE(text.find("\nДля остановки программы нажмите Ctrl+C\n[12.5, 4.0, 20.0]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Enter"), std::string::npos) << text;
    const auto files = results_files(*run_dir);
    ASSERT_EQ(files.size(), 1u);
    expect_records(read_file(files[0]), {fixed_record, fixed_record, fixed_record});
    // Compares two yes-or-no answers: the module must have seen holding writes exactly when the
    // case asked for them.
    EXPECT_EQ(read_file(sim.server->output).find("holding register") != std::string::npos, c.holding != nullptr);
    // Without mqtt_settings nothing but the results file is left in the folder.
    for (const auto& entry : fs::directory_iterator(*run_dir)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
  }
}

TEST_F(E2E, BadOrMissingOptionsGetStatusTwoAndOpenNothing) {
  const simulator sim = start_module();
  const std::string hint = ". Справка: dezovazeziza --help\n";
  const std::string all_three =
      "Неверные параметры: для записи без диалога нужны все три параметра --protocol, --unit "
      "и --period; не указано: ";
  const struct {
    // Missing options are named in a fixed order, whatever was given. An option name is not taken
    // as a value, so "--protocol --unit" reports a missing value, but "-1" after --period is, and
    // fails on its range. With options the Modbus ID may go up to 247, while the dialogue offers 1
    // to 127.
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--protocol", "tcp"}, all_three + "--unit, --period"},
      {{"--unit", "1", "--period", "5", "--update-holding"}, all_three + "--protocol"},
      {{"--update-holding"}, all_three + "--protocol, --unit, --period"},
      {{"--protocol", "modbus", "--unit", "1", "--period", "0"},
       "Неверные параметры: --protocol: допустимо tcp или rtu, указано \"modbus\""},
      {{"--protocol", "tcp", "--unit", "248", "--period", "0"},
       "Неверные параметры: --unit: должно быть целым числом от 1 до 247, указано \"248\""},
      {{"--protocol", "tcp", "--unit", "0", "--period", "0"},
       "Неверные параметры: --unit: должно быть целым числом от 1 до 247, указано \"0\""},
      {{"--protocol", "tcp", "--unit", "1", "--period", "-1"},
       "Неверные параметры: --period: должно быть целым числом секунд от 0 до 86400, указано \"-1\""},
      {{"--protocol", "tcp", "--unit", "1", "--period", "1.5"},
       "Неверные параметры: --period: должно быть целым числом секунд от 0 до 86400, указано \"1.5\""},
      {{"--protocol", "tcp", "--unit", "1", "--period", "0", "--verbose"},
       "Неверные параметры: неизвестный параметр или лишнее слово: \"--verbose\""},
      {{"--unit"}, "Неверные параметры: --unit: значение не указано"},
      {{"--protocol", "--unit", "1", "--period", "0"}, "Неверные параметры: --protocol: значение не указано"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{PROGRAM_PATH};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const process program = start_process(argv, *dir, "program");
    close_input(program);
    EXPECT_EQ(wait_for_exit(program, ample), 2) << c.message;
    // Usage errors go to standard error and leave standard output empty, unlike the failures of
    // the dialogue, which are printed to standard output.
    EXPECT_EQ(read_file(program->errors), c.message + hint);
    EXPECT_EQ(output(program), "");
  }
  EXPECT_TRUE(results_files(*dir).empty());
  // The module is running and reachable, so a connection attempt would have left a line in its
  // log.
  EXPECT_EQ(read_file(sim.server->output).find("client connected"), std::string::npos);
}

TEST_F(E2E, HelpIsInRussianAndTheVersionIsTheProjects) {
  const process program = start_process({PROGRAM_PATH, "--help"}, *dir, "program");
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_NE(output(program).find("--protocol tcp|rtu   протокол: Modbus TCP или Modbus RTU"), std::string::npos);
  EXPECT_NE(output(program).find("--unit N             Modbus ID модуля, от 1 до 247;"), std::string::npos);
  const process version = start_process({PROGRAM_PATH, "--version"}, *dir, "version");
  ASSERT_EQ(wait_for_exit(version, ample), 0);
  const std::string cmake_lists = read_file(fs::path(SOURCE_DIR) / "CMakeLists.txt");
  // The number 9 is the length of " VERSION ", so the position is the first character of the
  // version. The leading space passes over a VERSION that directly follows a parenthesis. The text
  // then ends at the next space or closing parenthesis, and the expectation follows the project
  // file without being edited.
  const std::size_t at = cmake_lists.find(" VERSION ") + 9;
  EXPECT_EQ(output(version), "dezovazeziza (Kalmeno DezovaZeziza) " +
                                 cmake_lists.substr(at, cmake_lists.find_first_of(" )", at) - at) + "\n");
}

TEST_F(E2E, RecordsOverRtuOnASerialLine) {
  const serial_pair line = start_serial_pair(*dir);
  const process module = start_rtu_simulator(
      line, *dir,
      {"--baud", "19200", "--unit", "3", "--regs", fixed_currents, "--fault", "silent", "--fault-after", "2"});
  // Port 0 is never used: the TCP section is erased on the next line, which also shows that RTU
  // runs without it.
  nlohmann::json config = make_config(0);
  config["connection_settings"].erase("tcp_settings");
  config["connection_settings"]["rtu_settings"] = {{"serial_port", line.end_b.string()}, {"baud_rate", 19200}};
  write_config(*dir, config);

  const process program = start_program(*dir);
  // The first 0 chooses RTU. The holding update is accepted this time, so both writes and reads
  // cross the serial line.
  send_input(program, questions(0, 3, 0) + "1\n1\n\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_NE(output(program).find(dialogue_until_connected("RTU") + "Значения Holding-регистров успешно обновлены!\n"),
            std::string::npos)
      << output(program);
  EXPECT_TRUE(
      output(program).ends_with("Ошибка при чтении регистров: чтение входных регистров 0–5: "
                                "модуль не ответил (истекло время ожидания)\n"));
  // The last holding register again carries the Modbus ID, here 3, just as it does over TCP.
  EXPECT_NE(read_file(module->output).find("holding register 6 <- 3"), std::string::npos);
  expect_records(read_file(results_files(*dir).at(0)), {"53.125;0.0;100.0", "53.125;0.0;100.0"});
}

// The RTU frame of `bytes` with its CRC (Modbus: polynomial 0xA001, low byte first).
std::string rtu_frame(std::string bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const char byte : bytes) {
    // Without the cast, a byte of 0x80 or more could be sign-extended and flip the upper half of
    // the checksum as well.
    crc ^= static_cast<unsigned char>(byte);
    // The bits are taken lowest first: each step shifts right and applies the polynomial only if
    // the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return bytes + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

// A reply left on the serial line (the module answered a predecessor that was killed) is cleared
// when the line opens: it is never taken for the reply to the first request.
TEST_F(E2E, AReplyLeftOnTheSerialLineIsNotTakenForTheFirstOne) {
  const serial_pair line = start_serial_pair(*dir);
  const process module =
      start_rtu_simulator(line, *dir, {"--unit", "3", "--regs", fixed_currents, "--fault", "silent", "--fault-after", "2"});
  nlohmann::json config = make_config(0);
  config["connection_settings"].erase("tcp_settings");
  config["connection_settings"]["rtu_settings"] = {{"serial_port", line.end_b.string()}, {"baud_rate", 9600}};
  write_config(*dir, config);
  // Another module's reply, as if to the killed logger's request, waits at the logger's end.
  const std::string stale = rtu_frame(std::string("\x07\x04\x0C", 3) + std::string(12, '\x41'));
  // The frame is 17 bytes: address 7, function 4, a count of 12, twelve data bytes and two of CRC.
  // It is valid in itself, so only clearing the line, not a checksum failure, keeps it out.
  // O_NOCTTY stops the line from becoming the test's controlling terminal.
  const int module_end = open(line.end_a.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_EQ(write(module_end, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
  close(module_end);
  // Held open (never read) until the logger is done, so that what waits there is seen to arrive.
  const int logger_end = open(line.end_b.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_NE(logger_end, -1);
  // A finished write does not mean the bytes have reached the other end. FIONREAD counts what
  // waits there without reading it, so the logger starts only when the whole frame is in place.
  ASSERT_TRUE(eventually([&] {
    int waiting = 0;
    return ioctl(logger_end, FIONREAD, &waiting) == 0 && waiting >= static_cast<int>(stale.size());
  }));

  const process logger = start_logger(*dir, "3", 0, {}, "rtu");
  // The status is kept and the descriptor closed before the assertion, because a failing ASSERT
  // leaves the test at once and would skip the close.
  const std::optional<int> status = wait_for_exit(logger, ample);
  close(logger_end);
  ASSERT_EQ(status, 1);
  // The logger asks for module 3 while the old frame comes from module 7, so taking it as a reply
  // would bring up this message.
  EXPECT_EQ(read_file(logger->output).find("ответил другой модуль"), std::string::npos) << read_file(logger->output);
  expect_records(read_file(results_files(*dir).at(0)), {fixed_record, fixed_record});
}

}  // namespace

namespace {

// A link planted at the results file's name, and an earlier file of that name, stay as they are:
// the recording takes the next free name and says so.
TEST_F(E2E, ARecordingLeavesWhatStandsAtItsNameUntouchedAndSaysWhichNameItTook) {
  const simulator sim = start_module({"--regs", fixed_currents, "--fault", "silent", "--fault-after", "2"});
  write_file(*dir / "victim", "precious");
  const std::time_t now = std::time(nullptr);
  // The second in which the program will pick its name is not known in advance, so five seconds
  // are prepared. For each of them both the plain name and the "_2" name are taken, which leaves
  // "_3" as the first free one.
  for (std::time_t second = now; second < now + 5; ++second) {
    char stem[64];
    std::strftime(stem, sizeof stem, "results_%Y-%m-%d_%H-%M-%S", std::localtime(&second));
    fs::create_symlink(*dir / "victim", *dir / (std::string(stem) + ".csv"));
    write_file(*dir / (std::string(stem) + "_2.csv"), "earlier");
  }
  const process program = start_logger(*dir, "1", 0);
  ASSERT_EQ(wait_for_exit(program, ample), 1);
  const std::string text = output(program);
  static const std::regex line(
      "Создан файл: (results_[-_0-9]+)_3\\.csv \\(файл с именем (results_[-_0-9]+)\\.csv уже есть\\)\n");
  std::smatch created;
  ASSERT_TRUE(std::regex_search(text, created, line)) << text;
  // The two captures are the stem of the new file and the stem of the occupied name. They must
  // agree: only the suffix may change, not the time in the name.
  EXPECT_EQ(created[1], created[2]);
  expect_records(read_file(*dir / (created[1].str() + "_3.csv")), {fixed_record, fixed_record});
  // Unchanged content shows that the symbolic link was not followed when the results file was
  // created.
  EXPECT_EQ(read_file(*dir / "victim"), "precious");
  EXPECT_EQ(read_file(*dir / (created[1].str() + "_2.csv")), "earlier");
}

// After creating a results file the program flushes the folder's entry of it to disk, as
// databases do, so that a power cut cannot lose the file itself (seen with strace).
TEST_F(E2E, ANewResultsFileIsFlushedWithItsFolder) {
  // strace may be absent or forbidden to trace, as in some containers, so a harmless command is
  // tried first and the test is skipped if it fails.
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "strace cannot trace here";
  const simulator sim = start_module({"--regs", fixed_currents, "--fault", "silent", "--fault-after", "1"});
  const process program = start_process({"/usr/bin/strace", "-f", "-o", "trace", "-e",
                                         "trace=openat,fsync,close,renameat2", PROGRAM_PATH, "--protocol", "tcp",
                                         "--unit", "1", "--period", "0"},
                                        *dir, "program");
  close_input(program);
  // strace exits with the status of the program it traced, so 1 is the logger's own result after
  // the module went silent.
  ASSERT_EQ(wait_for_exit(program, ample), 1);
  const std::string trace = read_file(*dir / "trace");
  // Written whole under a temporary name, synced, then given its name only where nothing has it,
  // and the folder synced: after a power cut the name holds the header or is not there.
  static const std::regex created(
      R"re(openat\(AT_FDCWD, "\.(results_[-_0-9]+\.csv)\.[0-9a-f]{16}\.new", ([|A-Z_]+), 0666\) = (\d+)\n)re"
      R"re(\d+ +fsync\(\3\) += 0\n\d+ +close\(\3\) += 0\n)re"
      R"re(\d+ +renameat2\(AT_FDCWD, "\.\1\.[0-9a-f]{16}\.new", AT_FDCWD, "\1", RENAME_NOREPLACE\) = 0\n)re"
      R"re(\d+ +openat\(AT_FDCWD, "\.", [|A-Z_]*O_DIRECTORY[|A-Z_]*\) = (\d+)\n)re"
      R"re(\d+ +fsync\(\4\) += 0\n)re");
  std::smatch found;
  // Group 1 is the final name, 2 the opening flags, 3 the file's descriptor and 4 the folder's.
  // The back-references require the same descriptor to be synced and closed, and the same name to
  // be given. The pattern joins whole lines, so none of the traced calls may come between these
  // steps.
  ASSERT_TRUE(std::regex_search(trace, found, created)) << trace;
  // The flags are looked for one by one, so their order in the trace and any additional flags do
  // not matter.
  for (const char* flag : {"O_CREAT", "O_EXCL", "O_NOFOLLOW"}) {
    EXPECT_NE(found[2].str().find(flag), std::string::npos) << found[2];
  }
  // Only the first opening creates: an append never makes a results file anew.
  static const std::regex append(R"re(openat\(AT_FDCWD, "results_[-_0-9]+\.csv", ([|A-Z_]+)\) = \d+\n)re");
  long appends = 0;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), append); it != std::sregex_iterator();
       ++it, ++appends) {
    EXPECT_EQ((*it)[1].str().find("O_CREAT"), std::string::npos) << (*it)[1];
    EXPECT_NE((*it)[1].str().find("O_APPEND"), std::string::npos) << (*it)[1];
  }
  // The module answers once, so there is one record and one append. The header is already in the
  // file from its creation and needs no opening of its own.
  EXPECT_EQ(appends, 1) << trace;
}

// A working folder with a Cyrillic name: config.json is read there, a missing one is named with the
// folder as it is, and the results go there.
TEST_F(E2E, RecordsInAWorkingFolderWithACyrillicName) {
  const fs::path folder = *dir / "Испытания стенда №2";
  fs::create_directory(folder);
  // The folder is still empty, so this first run has to fail, and its message must show the
  // Cyrillic path unaltered.
  const process missing = start_logger(folder, "1", 0);
  ASSERT_EQ(wait_for_exit(missing, ample), 1);
  EXPECT_TRUE(output(missing).ends_with("config.json: файл не найден в папке " + folder.string() + "\n"))
      << output(missing);

  const simulator sim = start_module({"--regs", fixed_currents, "--fault", "silent", "--fault-after", "2"});
  // start_module put its configuration in the parent folder, while the program looks in the folder
  // it is started in, so a copy with the same port is needed here.
  write_config(folder, make_config(sim.port));
  const process program = start_logger(folder, "1", 0);
  ASSERT_EQ(wait_for_exit(program, ample), 1);
  const auto files = results_files(folder);
  ASSERT_EQ(files.size(), 1u);
  expect_records(read_file(files[0]), {fixed_record, fixed_record});
}

// A results file moved away during a recording is never made again without its header: the cycle
// fails saying so, and with --keep-recording the recording goes on in a new file.
TEST_F(E2E, AResultsFileMovedAwayIsNotMadeAgainAndANewOneStarts) {
  const simulator sim = start_module({"--regs", fixed_currents});
  // The period of one second leaves time to move the file between cycles, and --keep-recording is
  // what lets the program go on after the failed cycle.
  const process program = start_logger(*dir, "1", 1, {"--keep-recording"});
  const fs::path csv = wait_for_records(*dir, 2);
  fs::create_directory(*dir / "moved");
  fs::rename(csv, *dir / "moved" / csv.filename());
  ASSERT_TRUE(wait_for_text(program->output, "файла больше нет: его удалили или переместили во время записи", ample))
      << output(program);
  // Two records are awaited in the new file, which shows that the recording really continued and
  // did not just create a file.
  const fs::path again = wait_for_records(*dir, 2);
  kill(program->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_NE(again, csv);
  // The old name must stay free: an append that created the file would have left one there without
  // a header.
  EXPECT_FALSE(fs::exists(csv));
  expect_records(read_file(again), {fixed_record, fixed_record}, true);
}

// With options the status says how the recording ended, for the service or script that reads it:
// 0 only when it was stopped, 1 when the link, a cycle or the results file failed.
TEST_F(E2E, WithOptionsTheStatusSaysHowTheRecordingEnded) {
  const struct {
    const char* what;
    std::vector<std::string> module;  // empty: no module listens
    int signal;                       // sent once a record is on disk, or 0
    int status;
    std::string said;  // the end of the output
  } cases[] = {
      {"no module",
       {},
       0,
       1,
       "Не удалось подключиться к устройству. Проверьте настройки.\nПричина: соединение отвергнуто: на этом адресе и "
       "порту подключений не принимают\n"},
      {"module stops answering",
       {"--fault", "silent", "--fault-after", "1"},
       0,
       1,
       "Ошибка при чтении регистров: чтение входных регистров 0–5: модуль не ответил (истекло время ожидания)\n"},
      {"Ctrl+C", {}, SIGINT, 0, interrupt_message},
      {"SIGTERM", {}, SIGTERM, 0, interrupt_message},
  };
  for (const auto& c : cases) {
    const temp_dir run_dir = make_temp_dir();
    // Declared outside the branches so that the simulator handle lives until the end of the case
    // and not just to the end of the else block.
    std::optional<simulator> sim;
    // Empty module options alone do not mean that nothing listens: the two signal cases also have
    // none, yet they need a module to get their first record. Only a case with neither options nor
    // a signal gets an unused port.
    if (c.module.empty() && !c.signal) {
      write_config(*run_dir, make_config(unused_port()));
    } else {
      std::vector<std::string> options{"--regs", fixed_currents};
      options.insert(options.end(), c.module.begin(), c.module.end());
      sim = start_simulator(*run_dir, options);
      write_config(*run_dir, make_config(sim->port));
    }
    // The signal cases use an hour's period so that the signal finds the program waiting. The
    // others use zero, so a silent module is noticed on the very next request.
    const process program = start_logger(*run_dir, "1", c.signal ? 3600 : 0);
    if (c.signal) {
      wait_for_records(*run_dir, 1);
      kill(program->pid, c.signal);
    }
    EXPECT_EQ(wait_for_exit(program, ample), c.status) << c.what;
    EXPECT_TRUE(read_file(program->output).ends_with(c.said)) << c.what << ": " << read_file(program->output);
  }
}

}  // namespace
