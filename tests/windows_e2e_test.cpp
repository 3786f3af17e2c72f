// The Windows build of the program, run under Wine against the simulated module on Linux. These
// run when KALMENO_WINDOWS_BUILD names the Windows build's folder (scripts/test sets it after the
// Windows build); KALMENO_WINE_COM12 names the path that Wine's COM12 is mapped to.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "sparkplug_support.h"
#include "support.h"

namespace {

struct WindowsE2E : testing::Test {
  temp_dir dir = make_temp_dir();
  const char* windows_build = std::getenv("KALMENO_WINDOWS_BUILD");

  void SetUp() override {
    if (!windows_build) GTEST_SKIP() << "KALMENO_WINDOWS_BUILD is not set (scripts/test sets it)";
  }
  process start_windows(const char* exe, std::vector<std::string> arguments, std::string_view name) const {
    arguments.insert(arguments.begin(), {"/usr/bin/wine", (fs::path(windows_build) / exe).string()});
    return start_process(arguments, *dir, name);
  }
  process start_windows_program() const {
    return start_windows("dezovazeziza.exe", {}, "program");
  }
  // The simulated module with fixed currents, and the program at its last prompt before recording
  // every `period` s: the results file exists, and Enter starts the first cycle.
  simulator module;
  process start_at_last_prompt(int period) {
    module = start_simulator(*dir, {"--regs", fixed_currents});
    write_config(*dir, make_config(module.port));
    process program = start_windows_program();
    send_input(program, questions(1, 1, period) + "0\n1\n");
    if (!wait_for_text(program->output, "Для продолжения нажмите Enter...", ample)) {
      throw std::runtime_error("the program did not reach its last prompt: " + output(program));
    }
    return program;
  }
  process start_recording(int period) {
    process program = start_at_last_prompt(period);
    send_input(program, "\n");
    return program;
  }
  // Holds the results file as Excel does until a line is sent to the holder; returns once it is held.
  process hold_results_file(const fs::path& csv) const {
    process holder = start_windows("hold_file.exe", {csv.filename().string()}, "holder");
    if (!wait_for_text(holder->output, "holding", ample)) throw std::runtime_error("hold_file did not start");
    return holder;
  }
  // Standard output in text mode ends lines with CR LF on Windows; the texts are compared without.
  std::string output(const process& program) const {
    return std::regex_replace(read_file(program->output), std::regex("\r\n"), "\n");
  }
};

TEST_F(WindowsE2E, RecordsOverTcpWithTheDialoguesTextsAndARecordPerLineWithCrLf) {
  const simulator sim = start_simulator(*dir, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", "3"});
  write_config(*dir, make_config(sim.port));
  const process program = start_windows_program();
  send_input(program, questions(1, 1, 0) + "1\n1\n\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);

  const std::string text = output(program);
  EXPECT_EQ(text.rfind(read_file(fs::path(GOLDEN_DIR) / "title_screen.txt") + "Нажмите Enter для продолжения...", 0),
            0u);
  EXPECT_NE(text.find("Период опроса прибора в секундах: -------------------------------------------\n"
                      "Успешное подключение устройства Modbus TCP!\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("1 - обновить: Значения Holding-регистров успешно обновлены!\n"), std::string::npos);
  EXPECT_NE(text.find("Для продолжения нажмите Enter...[12.5, 4.0, 20.0]\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\| \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \|\s+53\.125 \|\s+0\.0 \|\s+100\.0 \|)")));
  EXPECT_TRUE(
      text.ends_with("+\nОшибка при чтении регистров: чтение входных регистров 0–5: "
                     "модуль не ответил (истекло время ожидания)\n"))
      << text;
  EXPECT_NE(read_file(sim.server->output).find("holding register 6 <- 1"), std::string::npos);
  // CR LF exactly once per record, no byte-order mark.
  expect_records(read_file(results_files(*dir).at(0)), {"53.125;0.0;100.0", "53.125;0.0;100.0", "53.125;0.0;100.0"});
}

TEST_F(WindowsE2E, CtrlCDuringTheWaitEndsAtOnce) {
  // An hour's period: only a wait that wakes on Ctrl+C ends within the test's patience.
  const process program = start_recording(3600);
  const fs::path csv = wait_for_records(*dir, 1);
  kill(program->pid, SIGINT);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_TRUE(output(program).ends_with(interrupt_message)) << output(program);
  expect_records(read_file(csv), {"53.125;0.0;100.0"});
}

// The number of cycles the program went through: each prints its currents line.
std::size_t cycles_in(const std::string& output) {
  std::size_t count = 0;
  for (std::size_t at = output.find("[12.5, 4.0, 20.0]"); at != std::string::npos; at = output.find("[12.5", at + 1)) {
    ++count;
  }
  return count;
}

// The data records of a results file with the given header, in order, each with a time stamp no
// earlier than the one before.
std::vector<std::string> records_in_order(const std::string& csv) {
  std::vector<std::string> records;
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);
  for (std::string stamp; std::getline(lines, line);) {
    EXPECT_EQ(line, line.substr(0, 19) + ";53.125;0.0;100.0\r");
    EXPECT_GE(line.substr(0, 19), stamp) << "records out of order";
    stamp = line.substr(0, 19);
    records.push_back(line);
  }
  return records;
}

const std::string waiting_line = "открыт в другой программе (например, в Excel). Записей в очереди: ";

// Under Wine a SIGINT that arrives while the program starts the shell that clears the console can
// hang the process inside Wine itself (its handler starts a thread from the signal). These tests
// therefore press Ctrl+C only while the program waits between cycles, and the recording that must
// go on through several cycles is ended by the module going away instead.

TEST_F(WindowsE2E, AResultsFileHeldOpenAsByExcelKeepsEveryRecordInOrder) {
  const process program = start_recording(1);
  const fs::path csv = wait_for_records(*dir, 2);
  {
    const process excel = hold_results_file(csv);
    ASSERT_TRUE(wait_for_text(program->output, waiting_line + "2.", ample)) << output(program);
    send_input(excel, "\n");
    ASSERT_EQ(wait_for_exit(excel, ample), 0);
  }
  const std::size_t after_release = count_records(read_file(csv)) - 1;
  wait_for_records(*dir, after_release + 2);
  kill(module.server->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(program, ample), 0) << output(program);

  const std::string text = output(program);
  EXPECT_NE(text.find("\nОшибка при чтении регистров: "), std::string::npos) << text;
  EXPECT_EQ(records_in_order(read_file(csv)).size(), cycles_in(text));
}

TEST_F(WindowsE2E, CtrlCWhileTheFileIsHeldSavesTheQueueToAContinuationFile) {
  // An hour's period: the first record waits for the held file, and Ctrl+C comes during the wait.
  const process program = start_at_last_prompt(3600);
  const fs::path csv = results_files(*dir).at(0);
  const process excel = hold_results_file(csv);
  send_input(program, "\n");
  ASSERT_TRUE(wait_for_text(program->output, waiting_line + "1.", ample)) << output(program);
  kill(program->pid, SIGINT);
  ASSERT_EQ(wait_for_exit(program, ample), 0) << output(program);  // after the program's 20 s of patience

  const std::string text = output(program);
  const std::string continuation = csv.stem().string() + "_continued.csv";
  EXPECT_NE(text.find("Закройте файл: программа ждёт до 20 с.\n"), std::string::npos) << text;
  EXPECT_NE(text.find(") сохранены в новый файл " + continuation + ".\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(interrupt_message)) << text;
  const std::string kept = read_file(csv);
  const std::string continued = read_file(*dir / continuation);
  EXPECT_EQ(continued.substr(0, continued.find("\r\n")), kept.substr(0, kept.find("\r\n")));
  EXPECT_TRUE(records_in_order(kept).empty());
  EXPECT_EQ(records_in_order(continued).size(), 1u);
  EXPECT_EQ(cycles_in(text), 1u);
}

TEST_F(WindowsE2E, CtrlCAtTheUpdateAndStartQuestionsIsTheOperatorsStop) {
  const simulator sim = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, make_config(sim.port));
  const struct {
    std::string answers;
    std::string prompt;
  } cases[] = {
      {questions(1, 1, 0), "0 - не обновлять, 1 - обновить: "},
      {questions(1, 1, 0) + "0\n", "0 - завершить программу, 1 - начать запись: "},
  };
  for (const auto& c : cases) {
    const process program = start_windows_program();
    send_input(program, c.answers);
    ASSERT_TRUE(wait_for_text(program->output, c.prompt, ample));
    kill(program->pid, SIGINT);
    ASSERT_EQ(wait_for_exit(program, ample), 0) << c.prompt;
    EXPECT_TRUE(output(program).ends_with(c.prompt + interrupt_message)) << output(program);
  }
}

TEST_F(WindowsE2E, ReportConvertsAFileInAFolderWithACyrillicName) {
  fs::create_directory(*dir / "Записи");
  write_file(*dir / "Записи" / "results_a.csv",
             "Date Time;Ch1: Температура, °C;Ch2: b;Ch3: c\r\n2025-01-31 14:05:09;3.3333333333333335;;5e-324\r\n");
  const process report = start_windows("kalmeno-report.exe", {"Записи/results_a.csv"}, "report");
  ASSERT_EQ(wait_for_exit(report, ample), 0);
  EXPECT_EQ(output(report), "results_a.csv -> results_a.xlsx: записей 1\n");

  const nlohmann::json book = read_workbook(*dir / "Записи" / "results_a.xlsx");
  const nlohmann::json& row = sheet(book, "Данные")["rows"][1];
  expect_time(row[0], "2025-01-31 14:05:09", "time");
  expect_number(row[1], 3.3333333333333335, "channel 1");
  EXPECT_TRUE(row[2].is_null());
  expect_number(row[3], 5e-324, "channel 3");
  EXPECT_EQ(sheet(book, "Данные")["rows"][0][1], text_cell("Ch1: Температура, °C"));
  EXPECT_EQ(sheet(book, "График")["charts"].size(), 3u);
}

// A working folder with a Cyrillic name outside any ANSI code page's reach: config.json is read
// there, a missing one is named with the folder as it is, and the results go there.
TEST_F(WindowsE2E, RecordsInAWorkingFolderWithACyrillicName) {
  const fs::path folder = *dir / "Испытания стенда №2";
  fs::create_directory(folder);
  const process missing = start_process({"/usr/bin/wine", (fs::path(windows_build) / "dezovazeziza.exe").string(),
                                         "--protocol", "tcp", "--unit", "1", "--period", "0"},
                                        folder, "missing");
  close_input(missing);
  ASSERT_EQ(wait_for_exit(missing, ample), 1);
  EXPECT_NE(output(missing).find("config.json: файл не найден в папке "), std::string::npos) << output(missing);
  EXPECT_NE(output(missing).find("Испытания стенда №2\n"), std::string::npos) << output(missing);

  const simulator sim = start_simulator(*dir, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", "2"});
  write_config(folder, make_config(sim.port));
  const process program = start_process({"/usr/bin/wine", (fs::path(windows_build) / "dezovazeziza.exe").string(),
                                         "--protocol", "tcp", "--unit", "1", "--period", "0"},
                                        folder, "program");
  close_input(program);
  ASSERT_EQ(wait_for_exit(program, ample), 1) << output(program);
  const auto files = results_files(folder);
  ASSERT_EQ(files.size(), 1u);
  expect_records(read_file(files[0]), {fixed_record, fixed_record});
}

// The Windows build publishes each record to the same broker, over TLS with a password.
TEST_F(WindowsE2E, PublishesEachRecordToAnMqttBrokerOverTls) {
  const broker at = start_broker(*dir, "secret", true);
  const process subscriber = start_subscriber(at, *dir, "windows", "kalmeno/wine/#");
  const simulator sim = start_simulator(*dir, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", "3"});
  nlohmann::json config = make_config(sim.port);
  config["mqtt_settings"] = {{"url", "mqtts://127.0.0.1:" + std::to_string(at.tls_port)},
                             {"topic", "kalmeno/wine"},
                             {"username", "logger"},
                             {"password", "secret"},
                             {"ca_file", "Z:" + at.ca_file.string()}};
  write_config(*dir, config);
  const process program =
      start_windows("dezovazeziza.exe", {"--protocol", "tcp", "--unit", "1", "--period", "1"}, "program");
  close_input(program);
  ASSERT_EQ(wait_for_exit(program, ample), 1) << output(program);
  ASSERT_TRUE(wait_for_text(subscriber->output, "kalmeno/wine/1/status stopped", ample))
      << read_file(subscriber->output);
  const std::string received = read_file(subscriber->output);
  std::size_t records = 0;
  for (std::size_t at_record = received.find("kalmeno/wine/1/record "); at_record != std::string::npos;
       at_record = received.find("kalmeno/wine/1/record ", at_record + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 3u) << received;
  EXPECT_NE(received.find("\"values\":[53.125,0.0,100.0]"), std::string::npos) << received;
  EXPECT_EQ(output(program).find("MQTT: 127"), std::string::npos) << "a problem said: " << output(program);
}

// The Windows logger as a Sparkplug B node: its births, each record as data with the file's
// numbers, its deaths, decoded as a host would.
// Two TCP links recorded at once, each on a thread of its own: each module's file named by its
// link, and Ctrl+C during an hour's wait ends both at once.
TEST_F(WindowsE2E, RecordsTwoLinksAtOnceAndCtrlCEndsBoth) {
  std::vector<simulator> modules;
  nlohmann::json links;
  for (const std::string name : {"north", "south"}) {
    fs::create_directories(*dir / name);
    modules.push_back(start_simulator(*dir / name, {"--regs", fixed_currents}));
    links[name] = {{"tcp_settings", {{"ipv4_address", "127.0.0.1"}, {"port", modules.back().port}}},
                   {"modules", {{"1", nlohmann::json::object()}}}};
  }
  nlohmann::json config = make_config(1);
  config.erase("connection_settings");
  config["links"] = links;
  write_config(*dir, config);
  const process program = start_windows("dezovazeziza.exe", {"--links", "--period", "3600"}, "program");
  close_input(program);
  ASSERT_TRUE(eventually([&] {
    const std::vector<fs::path> files = results_files(*dir);
    return files.size() == 2 && count_records(read_file(files[0])) == 2 && count_records(read_file(files[1])) == 2;
  })) << output(program);
  kill(program->pid, SIGINT);
  ASSERT_EQ(wait_for_exit(program, ample), 0) << output(program);
  EXPECT_TRUE(output(program).ends_with(interrupt_message)) << output(program);
  const std::vector<fs::path> files = results_files(*dir);
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> names;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    names.insert(name.substr(name.rfind('_') + 1));
    expect_records(read_file(file), {fixed_record});
  }
  EXPECT_EQ(names, (std::set<std::string>{"north-id1.csv", "south-id1.csv"}));
}

TEST_F(WindowsE2E, PublishesBirthsAndDataAsASparkplugNode) {
  const broker at = start_broker(*dir);
  const process capture = start_capture(at, *dir);
  const simulator sim = start_simulator(*dir, {"--fault", "silent", "--fault-after", "3"});
  write_config(*dir, sparkplug_config(sim.port, at.port));
  const process program =
      start_windows("dezovazeziza.exe", {"--protocol", "tcp", "--unit", "1", "--period", "1"}, "program");
  close_input(program);
  ASSERT_EQ(wait_for_exit(program, ample), 1) << output(program);
  std::vector<nlohmann::json> messages;
  ASSERT_TRUE(eventually([&] {
    messages = decoded(*dir, capture);
    return !messages.empty() && kind_of(messages.back()) == "NDEATH";
  })) << read_file(capture->output);
  EXPECT_EQ(kind_of(messages.front()), "NBIRTH");
  EXPECT_EQ(of_kind(messages, "DBIRTH").size(), 1u);
  EXPECT_EQ(published_values(of_kind(messages, "DDATA")), recorded_values(results_files(*dir)));
  EXPECT_EQ(of_kind(messages, "DDATA").size(), 3u);
  EXPECT_EQ(birth_sequence_of(messages.back()), birth_sequence_of(messages.front()));
  expect_seq_without_gap(messages);
}

TEST_F(WindowsE2E, ThePageAndItsMetricsAnswerWhileItRecords) {
  const simulator sim = start_simulator(*dir, {"--regs", fixed_currents});
  nlohmann::json config = make_config(sim.port);
  const int port = unused_port();
  config["web_settings"] = {{"listen", "127.0.0.1:" + std::to_string(port)}};
  write_config(*dir, config);
  const process program =
      start_windows("dezovazeziza.exe", {"--protocol", "tcp", "--unit", "1", "--period", "1"}, "program");
  close_input(program);
  ASSERT_TRUE(wait_for_text(program->output, "Страница записи: http://127.0.0.1:" + std::to_string(port) + "/", ample))
      << output(program);
  wait_for_records(*dir, 2);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  const httplib::Result page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/page.js\"></script>"), std::string::npos);
  const httplib::Result metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("kalmeno_module_up{unit=\"1\"} 1\n"), std::string::npos) << metrics->body;
  const httplib::Result state = client.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("\"value\":\"53.125\""), std::string::npos) << state->body;
  EXPECT_EQ(client.Get("/files/config.json")->status, 404);
}

// A Windows program on a terminal of its own (script(1) gives it one): Wine makes that its console,
// with the program alone in it as when it is started from Explorer; started through cmd, the
// console is shared. The terminal's output comes with cursor controls, which are taken out.
struct WindowsConsole : WindowsE2E {
  process start_on_terminal(const std::string& command) const {
    return start_process({"/usr/bin/script", "-qfec", "env TERM=xterm LC_ALL=C.UTF-8 " + command, "/dev/null"}, *dir,
                         "terminal");
  }
  std::string terminal_text(const process& terminal) const {
    return std::regex_replace(read_file(terminal->output), std::regex("\x1b\\[[0-9;?]*[A-Za-z]|\r"), "");
  }
  std::string exe(const char* name) const {
    return (fs::path(windows_build) / name).string();
  }
  void write_results_file() const {
    write_file(*dir / "results_a.csv", "Date Time;Ch1: a;Ch2: b;Ch3: c\r\n2025-01-31 14:05:09;1.0;2.0;3.0\r\n");
  }
  // Waits until the terminal shows `text`.
  void wait_for_terminal_text(const process& terminal, const std::string& text) const {
    for (const auto deadline = std::chrono::steady_clock::now() + ample;
         terminal_text(terminal).find(text) == std::string::npos;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << terminal_text(terminal);
      std::this_thread::sleep_for(5ms);
    }
  }
  // Presses Enter until the program ends: a key pressed before the console reads may be dropped.
  std::optional<int> press_enter_until_exit(const process& terminal) const {
    std::signal(SIGPIPE, SIG_IGN);
    for (const auto deadline = std::chrono::steady_clock::now() + ample; std::chrono::steady_clock::now() < deadline;) {
      if (const auto status = wait_for_exit(terminal, 100ms)) return status;
      if (write(terminal->input_fd, "\r", 1) != 1) break;
    }
    return wait_for_exit(terminal, ample);
  }
};

const std::string close_prompt = "Нажмите Enter, чтобы закрыть окно.";

TEST_F(WindowsConsole, InAWindowOfItsOwnTheReportWaitsForEnterBeforeClosing) {
  write_results_file();
  const process terminal = start_on_terminal("wine " + exe("kalmeno-report.exe") + " results_a.csv");
  wait_for_terminal_text(terminal, close_prompt);
  EXPECT_NE(terminal_text(terminal).find("results_a.csv -> results_a.xlsx: записей 1"), std::string::npos);
  EXPECT_FALSE(wait_for_exit(terminal, 0ms).has_value()) << "the window closed without waiting";
  EXPECT_EQ(press_enter_until_exit(terminal), 0);
}

TEST_F(WindowsConsole, InAConsoleSharedWithCmdTheReportEndsWithoutWaiting) {
  write_results_file();
  const std::string program = "Z:" + std::regex_replace(exe("kalmeno-report.exe"), std::regex("/"), "\\\\");
  const process terminal = start_on_terminal("wine cmd /c " + program + " results_a.csv");
  EXPECT_EQ(wait_for_exit(terminal, ample), 0) << terminal_text(terminal);
  EXPECT_NE(terminal_text(terminal).find("results_a.csv -> results_a.xlsx: записей 1"), std::string::npos);
  EXPECT_EQ(terminal_text(terminal).find(close_prompt), std::string::npos);
}

TEST_F(WindowsConsole, InAWindowOfItsOwnTheLoggerKeepsItsLastMessageReadable) {
  nlohmann::json config = make_config(1);
  config["connection_settings"]["tcp_settings"]["port"] = "502";
  write_config(*dir, config);
  const process terminal = start_on_terminal("wine " + exe("dezovazeziza.exe"));
  // "1" and Enter answer both screens and the three questions (TCP, unit 1, a second), however
  // many of the keys the console drops.
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto deadline = std::chrono::steady_clock::now() + ample;
       terminal_text(terminal).find(close_prompt) == std::string::npos;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << terminal_text(terminal);
    ASSERT_EQ(write(terminal->input_fd, "1\r", 2), 2);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(
      terminal_text(terminal).find("Работа программы прервана: config.json: connection_settings/tcp_settings/port"),
      std::string::npos);
  EXPECT_EQ(press_enter_until_exit(terminal), 1);  // the exit status stays the program's
}

TEST_F(WindowsE2E, RecordsOverRtuFromCom12) {
  const char* com12 = std::getenv("KALMENO_WINE_COM12");
  if (!com12) GTEST_SKIP() << "KALMENO_WINE_COM12 is not set (scripts/test sets it)";
  const serial_pair line = start_serial_pair(*dir, com12);
  const process module = start_rtu_simulator(
      line, *dir, {"--baud", "9600", "--regs", fixed_currents, "--fault", "silent", "--fault-after", "2"});
  nlohmann::json config = make_config(0);
  config["connection_settings"]["rtu_settings"] = {{"serial_port", "COM12"}, {"baud_rate", 9600}};
  write_config(*dir, config);

  const process program = start_windows_program();
  send_input(program, questions(0, 1, 0) + "0\n1\n\n");
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_NE(output(program).find("Успешное подключение устройства Modbus RTU!"), std::string::npos) << output(program);
  expect_records(read_file(results_files(*dir).at(0)), {"53.125;0.0;100.0", "53.125;0.0;100.0"});
}

}  // namespace
