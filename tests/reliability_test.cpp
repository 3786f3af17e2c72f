// Faults tried for real: a module that misbehaves, a line that vanishes, a disk that fills up or
// cannot be written, a process killed at random moments, and the operator at every prompt.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "platform/platform.h"
#include "support.h"

namespace {

const std::string cycle_failure = "Ошибка при чтении регистров: ";

// Every line is a complete record: the header, then time stamps with three fields, all CR LF-ended.
// Checked a line at a time: std::regex recurses once per repetition, and a whole file of a
// thousand records overflows the stack.
void expect_only_complete_records(const std::string& csv) {
  static const std::regex header("Date Time;[^\r\n]*");
  static const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d;[-0-9.e+]*;[-0-9.e+]*;[-0-9.e+]*)");
  ASSERT_TRUE(csv.ends_with("\r\n")) << csv;
  std::size_t number = 0;
  for (std::size_t start = 0, end; start < csv.size(); start = end + 2, ++number) {
    end = csv.find("\r\n", start);
    const std::string line = csv.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, number == 0 ? header : record)) << "line " << number + 1 << ": " << line;
  }
}

const std::string no_reply = "модуль не ответил (истекло время ожидания)";
const std::string mismatch = "ответ модуля не соответствует запросу (неверная длина, функция или номер транзакции)";
const std::string bad_crc = "ответ модуля искажён: неверная контрольная сумма (CRC)";

// Each fault starts after two good reads; the run must end with the cycle-failure message and the
// fault's Russian description (empty: not a fault of that protocol), status 0 and both records.
// A TCP reply from another unit id is not a fault the client can see: libmodbus 3.1.6 checks the
// transaction id of TCP replies but not their unit id.
const struct module_fault {
  const char* mode;
  std::string over_tcp;
  std::string over_rtu;
} module_faults[] = {
    {"silent", no_reply, no_reply},
    {"exception", "внутренний сбой модуля (исключение Modbus 4)", "внутренний сбой модуля (исключение Modbus 4)"},
    {"byte-count", mismatch, bad_crc},
    {"function-code", mismatch, mismatch},
    {"unit-id", "", "ответил другой модуль: Modbus ID в ответе не тот, что в запросе"},
    {"transaction-id", mismatch, ""},
    {"bad-crc", "", bad_crc},
    {"truncated", no_reply, no_reply},
    {"drip", no_reply, no_reply},
    {"reset", "соединение с модулем разорвано", ""},
};

void expect_failed_cycle_after_two_records(const process& program, const fs::path& dir, const std::string& what,
                                           const std::string& description) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for_exit(program, ample), 0) << what;
  // The client's time-outs end every fault within about a second and a half.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << what;
  const std::string output = read_file(program->output);
  EXPECT_TRUE(output.ends_with("\n" + cycle_failure + "чтение входных регистров 0–5: " + description + "\n"))
      << what << ": " << output.substr(output.rfind('\n', output.size() - 2) + 1);
  expect_records(read_file(results_files(dir).at(0)), {fixed_record, fixed_record});
}

TEST(ModuleFaults, EveryFaultOverTcpEndsTheRecordingCleanly) {
  for (const module_fault& fault : module_faults) {
    if (fault.over_tcp.empty()) continue;
    const temp_dir dir = make_temp_dir();
    const simulator sim =
        start_simulator(*dir, {"--regs", fixed_currents, "--fault", fault.mode, "--fault-after", "2"});
    write_config(*dir, make_config(sim.port));
    const process program = start_program(*dir);
    send_input(program, questions(1, 1, 0) + "0\n1\n\n");
    expect_failed_cycle_after_two_records(program, *dir, fault.mode, fault.over_tcp);
    EXPECT_TRUE(wait_for_text(sim.server->output, "client disconnected", ample)) << fault.mode;
  }
}

nlohmann::json rtu_config(const fs::path& device) {
  nlohmann::json config = make_config(0);
  config["connection_settings"]["rtu_settings"] = {{"serial_port", device.string()}, {"baud_rate", 19200}};
  return config;
}

process start_rtu_module(const serial_pair& line, const fs::path& dir, std::vector<std::string> options) {
  options.insert(options.begin(), {"--baud", "19200", "--regs", fixed_currents});
  return start_rtu_simulator(line, dir, options);
}

TEST(ModuleFaults, EveryFaultOverRtuEndsTheRecordingCleanly) {
  for (const module_fault& fault : module_faults) {
    if (fault.over_rtu.empty()) continue;
    const temp_dir dir = make_temp_dir();
    const serial_pair line = start_serial_pair(*dir);
    const process module = start_rtu_module(line, *dir, {"--fault", fault.mode, "--fault-after", "2"});
    write_config(*dir, rtu_config(line.end_b));
    const process program = start_program(*dir);
    send_input(program, questions(0, 1, 0) + "0\n1\n\n");
    expect_failed_cycle_after_two_records(program, *dir, fault.mode, fault.over_rtu);
  }
}

TEST(ModuleFaults, ASerialLineThatVanishesEndsTheRecordingCleanly) {
  const temp_dir dir = make_temp_dir();
  serial_pair line = start_serial_pair(*dir);
  const process module = start_rtu_module(line, *dir, {});
  write_config(*dir, rtu_config(line.end_b));
  const process program = start_program(*dir);
  send_input(program, questions(0, 1, 1) + "0\n1\n\n");
  const fs::path csv = wait_for_records(*dir, 2);
  line.socat.reset();  // killed: both ends of the line are gone
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_TRUE(read_file(program->output)
                  .ends_with(cycle_failure + "чтение входных регистров 0–5: последовательный порт недоступен (адаптер "
                                             "отключён?)\n"))
      << read_file(program->output).substr(read_file(program->output).size() - 200);
  expect_only_complete_records(read_file(csv));
  EXPECT_GE(count_records(read_file(csv)), 3u);
}

// How the small disk is prepared before the program starts.
enum class disk_state { writable, read_only, full };

// Starts the program (with `options`, or the dialogue when there are none) inside a new mount
// namespace in `dir`/disk, a tmpfs of `size` prepared as `state`, with config.json copied in; on
// exit its results files are copied to `dir`/kept.
process start_program_on_small_disk(const fs::path& dir, const std::string& size, disk_state state,
                                    const std::vector<std::string>& options = {}) {
  fs::create_directories(dir / "disk");
  fs::create_directories(dir / "kept");
  const std::string disk = shell_quote((dir / "disk").string());
  std::string command = shell_quote(PROGRAM_PATH);
  for (const std::string& option : options) command += " " + shell_quote(option);
  const std::string prepare = state == disk_state::read_only ? " && mount -o remount,ro " + disk
                              : state == disk_state::full
                                  ? " && { dd if=/dev/zero of=" + disk + "/fill bs=4k 2>/dev/null; true; }"
                                  : "";
  const std::string script = "mount -t tmpfs -o size=" + size + " tmpfs " + disk + " && cp " +
                             shell_quote((dir / "config.json").string()) + " " + disk + prepare + " && cd " + disk +
                             " && " + command + "; status=$?; cp " + disk + "/results_* " +
                             shell_quote((dir / "kept").string()) + " 2>/dev/null; exit $status";
  return start_in_mount_namespace(script, dir, "program");
}

// A module with fixed currents and its configuration; skipped where namespaces are refused.
struct DiskFaults : testing::Test {
  temp_dir dir = make_temp_dir();
  simulator sim;

  void SetUp() override {
    if (!namespaces_available()) GTEST_SKIP() << "the kernel refuses user and mount namespaces here";
    sim = start_simulator(*dir, {"--regs", fixed_currents});
    write_config(*dir, make_config(sim.port));
  }
  process start_recording_on_small_disk(const std::string& size, disk_state state) const {
    process program = start_program_on_small_disk(*dir, size, state);
    send_input(program, questions(1, 1, 0) + "0\n1\n\n");
    return program;
  }
};

TEST_F(DiskFaults, AFullDiskEndsTheRecordingWithEveryEarlierRecordIntact) {
  const process program = start_recording_on_small_disk("12k", disk_state::writable);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_NE(read_file(program->output).find(cycle_failure + "results_"), std::string::npos);
  EXPECT_NE(read_file(program->output).find("на диске нет места"), std::string::npos);
  EXPECT_EQ(read_file(program->output).find("другой программе"), std::string::npos);
  const auto kept = results_files(*dir / "kept");
  ASSERT_EQ(kept.size(), 1u);
  const std::string csv = read_file(kept[0]);
  expect_only_complete_records(csv);
  EXPECT_GT(count_records(csv), 50u);
  EXPECT_TRUE(wait_for_text(sim.server->output, "client disconnected", ample));
}

TEST_F(DiskFaults, AResultsFileThatCannotBeCreatedEndsWithStatusOne) {
  const process program = start_recording_on_small_disk("64k", disk_state::read_only);
  ASSERT_EQ(wait_for_exit(program, ample), 1);
  const std::string output = read_file(program->output);
  EXPECT_TRUE(std::regex_search(
      output, std::regex("Работа программы прервана: results_[-_0-9]+\\.csv: не удалось создать файл: "
                         "диск доступен только для чтения\n$")))
      << output;
  EXPECT_EQ(read_file(program->errors).find("terminate"), std::string::npos);
  EXPECT_TRUE(wait_for_text(sim.server->output, "client disconnected", ample));
}

// Recording from options, a disk that fills ends the program with status 1: during the recording
// with every record intact, and when a new file is made (--keep-recording) with no empty file left
// behind, which would break the workbook of the run, and a message that says it was not created.
TEST_F(DiskFaults, WithOptionsAFullDiskEndsWithStatusOneAndLeavesNoEmptyFile) {
  const std::vector<std::string> options{"--protocol", "tcp", "--unit", "1", "--period", "0", "--keep-recording"};
  const struct {
    const char* what;
    const char* size;
    disk_state state;
    std::string said;   // a pattern for the end of the output
    std::size_t files;  // left on the disk
  } cases[] = {
      {"filling while recording", "12k", disk_state::writable,
       cycle_failure + "results_[-_0-9]+\\.csv: не удалось дописать запись: на диске нет места\n"
                       "Запись последнего цикла не сохранена в файл: [^\n]+\n",
       1},
      {"full when the file is made", "64k", disk_state::full,
       "Работа программы прервана: results_[-_0-9]+\\.csv: не удалось создать файл: на диске нет места\n", 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(*dir / "kept");
    const process program = start_program_on_small_disk(*dir, c.size, c.state, options);
    close_input(program);
    ASSERT_EQ(wait_for_exit(program, ample), 1) << c.what;
    const std::string output = read_file(program->output);
    EXPECT_TRUE(std::regex_search(output, std::regex(c.said + "$"))) << c.what << ": " << output;
    const auto kept = results_files(*dir / "kept");
    ASSERT_EQ(kept.size(), c.files) << c.what;
    for (const fs::path& file : kept) expect_only_complete_records(read_file(file));
  }
}

// Publishing while the disk fills: the mark of what the broker took can no longer be written, and
// that is said once (the next start may send those records again), never passed over in silence.
TEST_F(DiskFaults, AMarkThatCannotBeWrittenOnAFullDiskIsSaidOnce) {
  const broker at = start_broker(*dir / "broker");
  nlohmann::json config = make_config(sim.port);
  config["mqtt_settings"] = {{"url", "mqtt://127.0.0.1:" + std::to_string(at.port)}, {"topic", "kalmeno/full"}};
  write_config(*dir, config);
  const process program =
      start_program_on_small_disk(*dir, "24k", disk_state::writable, {"--protocol", "tcp", "--unit", "1", "--period", "0"});
  close_input(program);
  ASSERT_EQ(wait_for_exit(program, ample), 1);
  const std::string output = read_file(program->output);
  static const std::regex unsaved("MQTT: отметку о переданных записях не сохранить \\(\\.kalmeno-mqtt-1-[0-9a-f]{16}\\.mark\\): "
                                  "на диске нет места; после перезапуска записи, которые брокер уже принял, будут "
                                  "переданы снова\\.\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(output.begin(), output.end(), unsaved), std::sregex_iterator()), 1)
      << output;
}

// The reads the module answered for the client that went away last.
long reads_answered(const fs::path& log) {
  const std::string text = read_file(log);
  static const std::regex answered("client disconnected after (\\d+) reads answered\n");
  std::smatch match;
  long last = -1;
  for (auto it = text.cbegin(); std::regex_search(it, text.cend(), match, answered); it = match.suffix().first) {
    last = std::stol(match[1]);
  }
  return last;
}

TEST(KilledProcess, EveryRecordOnDiskIsCompleteAfterSigkillAtRandomMoments) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(5, 300);
  int partial = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const temp_dir dir = make_temp_dir();
    const simulator sim = start_simulator(*dir, {"--regs", fixed_currents});
    write_config(*dir, make_config(sim.port));
    const process program = start_program(*dir);
    send_input(program, questions(1, 1, 0) + "0\n1\n");
    ASSERT_TRUE(wait_for_text(program->output, "Для продолжения нажмите Enter...", ample));
    send_input(program, "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    kill(program->pid, SIGKILL);
    ASSERT_EQ(wait_for_exit(program, ample), -SIGKILL);

    ASSERT_TRUE(wait_for_text(sim.server->output, "reads answered", ample));
    const std::string csv = read_file(results_files(*dir).at(0));
    expect_only_complete_records(csv);
    if (csv.empty() || csv.back() != '\n') ++partial;
    const long records = static_cast<long>(count_records(csv)) - 1;
    const long answered = reads_answered(sim.server->output);
    EXPECT_TRUE(records == answered || records == answered - 1)
        << "trial " << trial << ": " << records << " records, " << answered << " reads answered";
  }
  EXPECT_EQ(partial, 0);
}

// The operator: Ctrl+C at each prompt after the configuration is read, and during a request.
TEST(Operator, CtrlCAtEveryLaterStepEndsWithTheInterruptMessage) {
  const struct {
    const char* step;
    std::vector<std::string> module_options;
    std::string answers;
    std::string wait_for;  // in the output, before Ctrl+C
  } cases[] = {
      {"update question", {}, questions(1, 1, 0), "1 - обновить: "},
      {"start question", {}, questions(1, 1, 0) + "0\n", "1 - начать запись: "},
      {"Enter before recording", {}, questions(1, 1, 0) + "0\n1\n", "Для продолжения нажмите Enter..."},
      {"pending request", {"--fault", "drip", "--fault-after", "1"}, questions(1, 1, 0) + "0\n1\n\n", "| Date Time"},
      {"recording at period 0", {}, questions(1, 1, 0) + "0\n1\n\n", "| Date Time"},
  };
  for (const auto& c : cases) {
    const temp_dir dir = make_temp_dir();
    std::vector<std::string> options{"--regs", fixed_currents};
    options.insert(options.end(), c.module_options.begin(), c.module_options.end());
    const simulator sim = start_simulator(*dir, options);
    write_config(*dir, make_config(sim.port));
    const process program = start_program(*dir);
    send_input(program, c.answers);
    ASSERT_TRUE(wait_for_text(program->output, c.wait_for, ample)) << c.step;
    std::this_thread::sleep_for(50ms);
    kill(program->pid, SIGINT);
    ASSERT_EQ(wait_for_exit(program, ample), 0) << c.step;
    EXPECT_TRUE(read_file(program->output).ends_with(interrupt_message)) << c.step;
    EXPECT_EQ(read_file(program->output).find(cycle_failure), std::string::npos) << c.step;
    for (const fs::path& csv : results_files(*dir)) expect_only_complete_records(read_file(csv));
    EXPECT_TRUE(wait_for_text(sim.server->output, "client disconnected", ample)) << c.step;
  }
}

// Ctrl+C that lands between the prompt and the read (or just before a wait) must still end it:
// here the stop is already asked for when the read and the wait begin. Standard input is a pipe
// with nothing in it; a read that missed the stop gets a line only after 40 s.
TEST(Operator, AStopAskedForJustBeforeAReadOrAWaitEndsItAtOnce) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const int saved_input = dup(STDIN_FILENO);
  dup2(input[0], STDIN_FILENO);
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread late_line([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, 40s, [&] { return finished; })) {
      EXPECT_EQ(write(input[1], "late\n", 5), 5);
    }
  });
  request_interrupt();
  const auto start = std::chrono::steady_clock::now();
  std::string line;
  EXPECT_FALSE(read_line_or_interrupt(line)) << line;
  EXPECT_FALSE(wait_or_interrupt(60s));
  const auto took = std::chrono::steady_clock::now() - start;
  withdraw_interrupt();
  {
    const std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  late_line.join();
  dup2(saved_input, STDIN_FILENO);
  for (const int fd : {saved_input, input[0], input[1]}) close(fd);
  EXPECT_LT(took, 30s);
}

TEST(Operator, EndOfInputAtEveryPromptEndsWithStatusOne) {
  const std::string answers[] = {
      "", "\n", "\n\n", "\n\n1\n", "\n\n1\n1\n", "\n\n1\n1\n0\n", "\n\n1\n1\n0\n0\n", "\n\n1\n1\n0\n0\n1\n"};
  for (const std::string& given : answers) {
    const temp_dir dir = make_temp_dir();
    const simulator sim = start_simulator(*dir, {"--regs", fixed_currents});
    write_config(*dir, make_config(sim.port));
    const process program = start_program(*dir);
    send_input(program, given);
    close_input(program);
    EXPECT_EQ(wait_for_exit(program, ample), 1) << testing::PrintToString(given);
    EXPECT_TRUE(
        read_file(program->output).ends_with("Работа программы прервана: стандартный ввод закрыт, ответ не получен\n"))
        << testing::PrintToString(given);
  }
}

// The fewest descriptors seen over a few samples: a cycle holds the results file open for a moment.
std::size_t open_descriptors(pid_t pid) {
  std::size_t fewest = SIZE_MAX;
  for (int sample = 0; sample < 50; ++sample) {
    const auto fds = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    fewest = std::min(fewest, static_cast<std::size_t>(std::distance(fs::begin(fds), fs::end(fds))));
    std::this_thread::sleep_for(1ms);
  }
  return fewest;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Long enough for a leak of one descriptor or of a few hundred bytes a cycle to show above the
// noise of the resident-memory figure; bounded by progress, never by the clock.
TEST(LongRun, FiveThousandCyclesKeepDescriptorsAndGrowOnlyByTheRows) {
  constexpr std::size_t cycles = 5000;
  constexpr std::size_t measured_rows = cycles - 200;
  const temp_dir dir = make_temp_dir();
  const simulator sim = start_simulator(*dir, {"--fault", "silent", "--fault-after", std::to_string(cycles)});
  write_config(*dir, make_config(sim.port));
  const process program =
      start_process({"/bin/sh", "-c", "exec " + shell_quote(PROGRAM_PATH) + " >/dev/null"}, *dir, "program");
  send_input(program, questions(1, 1, 0) + "0\n1\n\n");

  const fs::path csv = wait_for_records(*dir, 100);
  const std::size_t descriptors = open_descriptors(program->pid);
  [[maybe_unused]] const long memory = resident_kib(program->pid);
  wait_for_records(*dir, 100 + measured_rows);
  EXPECT_EQ(open_descriptors(program->pid), descriptors);
#ifndef KALMENO_SANITIZED  // AddressSanitizer holds freed memory back on purpose
  const long grown_bytes = (resident_kib(program->pid) - memory) * 1024;
  EXPECT_LT(grown_bytes, static_cast<long>(measured_rows * 200))
      << "bytes per row: " << grown_bytes / double(measured_rows);
#endif

  wait_for_records(*dir, cycles);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_EQ(count_records(read_file(csv)), cycles + 1);
}

// A recording whose output goes to a file, as a service's does: the table is a log that grows by
// the same bytes every cycle, holds no terminal codes (although a terminal type is set), and the
// program's memory stays flat past the rows the table keeps (50 here, set for the test).
TEST(LongRun, IntoAFileTheOutputGrowsByOneRowACycleAndMemoryStaysFlat) {
  constexpr std::size_t cycles = 3000;
  const temp_dir dir = make_temp_dir();
  const simulator sim =
      start_simulator(*dir, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", std::to_string(cycles)});
  write_config(*dir, make_config(sim.port));
  const process program =
      start_process({"/usr/bin/env", "TERM=xterm", "KALMENO_TABLE_ROWS=50", PROGRAM_PATH}, *dir, "program");
  send_input(program, questions(1, 1, 0) + "0\n1\n\n");

  wait_for_records(*dir, 500);
  [[maybe_unused]] const long memory = resident_kib(program->pid);
  wait_for_records(*dir, cycles - 100);
#ifndef KALMENO_SANITIZED  // AddressSanitizer holds freed memory back on purpose
  const long grown_bytes = (resident_kib(program->pid) - memory) * 1024;
  EXPECT_LT(grown_bytes, 64 * 1024) << "bytes per row: " << grown_bytes / double(cycles - 600);
#endif
  ASSERT_EQ(wait_for_exit(program, ample), 0);

  const std::string text = read_file(program->output);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "terminal codes in the log";
  const std::string prompt = "Для продолжения нажмите Enter...";
  const std::size_t log_start = text.find(prompt) + prompt.size();
  const std::string currents = "[12.5, 4.0, 20.0]\n";
  const std::size_t header_start = log_start + currents.size();
  const std::size_t first_row = text.find("\n| 2", header_start) + 1;
  const std::string header = text.substr(header_start, first_row - header_start);
  const std::string row = text.substr(first_row, text.find('\n', first_row) + 1 - first_row);
  ASSERT_EQ(std::count(header.begin(), header.end(), '\n'), 3) << header;
  ASSERT_TRUE(std::regex_match(row, std::regex(R"(\| [-0-9]+ [:0-9]+ \| +53\.125 \| +0\.0 \| +100\.0 \|\n)"))) << row;
  const std::string ending = header.substr(0, header.find('\n') + 1) +
                             "Ошибка при чтении регистров: чтение входных регистров 0–5: модуль не ответил "
                             "(истекло время ожидания)\n";
  // Every cycle adds its currents line and its row, nothing more: the header once, the rule at the end.
  EXPECT_EQ(text.size() - log_start, header.size() + cycles * (currents.size() + row.size()) + ending.size());
  EXPECT_TRUE(text.ends_with(ending)) << text.substr(text.size() - 300);
}

// On a terminal a short recording shows its whole table, exactly as the screen always showed it;
// past the rows the console keeps (5 here, set for the test) the table shows the newest under a
// line that says how many earlier records are only in the results file.
TEST(LongRun, OnATerminalPastTheRowsTheConsoleKeepsTheNewestRowsShow) {
  const struct {
    int cycles;
    std::string notice;
    int rows_shown;
  } cases[] = {
      {5, "", 5},
      {12, "Более ранних записей только в файле результатов: 7 (все записи показывает kalmeno-report).\r\n", 5},
  };
  for (const auto& c : cases) {
    const temp_dir dir = make_temp_dir();
    const simulator sim = start_simulator(
        *dir, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", std::to_string(c.cycles)});
    write_config(*dir, make_config(sim.port));
    const std::string command = "env TERM=xterm KALMENO_TABLE_ROWS=5 " + shell_quote(PROGRAM_PATH);
    const process terminal = start_process({"/usr/bin/script", "-qfec", command, "/dev/null"}, *dir, "terminal");
    send_input(terminal, questions(1, 1, 0) + "0\n1\n\n");
    ASSERT_EQ(wait_for_exit(terminal, ample), 0) << c.cycles;

    // The last screen: what follows the last clearing of the console.
    const std::string screen_text = read_file(terminal->output);
    std::string last_screen = screen_text.substr(screen_text.rfind("\x1b[2J") + 4);
    if (last_screen.starts_with("\x1b[3J")) last_screen.erase(0, 4);  // and the scrollback
    const std::string frame = last_screen.substr(last_screen.find('+'));
    EXPECT_EQ(last_screen.substr(0, last_screen.find('+')), c.notice) << last_screen;
    const std::regex row(R"(\| [-0-9]+ [:0-9]+ \| +53\.125 \| +0\.0 \| +100\.0 \|\r\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(frame.begin(), frame.end(), row), std::sregex_iterator()),
              c.rows_shown)
        << last_screen;
    EXPECT_TRUE(std::regex_search(frame, std::regex(R"(^\+-+\+[-+]+\r\n\| Date Time +\| Ch1: )"))) << frame;
    EXPECT_NE(frame.find("+\r\nОшибка при чтении регистров: "), std::string::npos) << frame;
  }
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// --keep-recording through two outages: each time the module goes silent and stays silent when
// the link opens again (no results file without a record), then a module answers again on the
// same port. Three recordings, each in a file of its own holding every answered read once;
// SIGTERM ends the program in order.
TEST(ModuleOutages, KeepRecordingReconnectsAndStartsANewFileOnceTheModuleAnswers) {
  const temp_dir dir = make_temp_dir();
  const std::vector<std::string> three_reads{"--regs", fixed_currents, "--fault", "silent", "--fault-after", "3"};
  simulator module = start_simulator(*dir, three_reads);
  const int port = module.port;
  write_config(*dir, make_config(port));
  const process program = start_process(
      {PROGRAM_PATH, "--protocol", "tcp", "--unit", "1", "--period", "0", "--keep-recording"}, *dir, "program");
  close_input(program);
  const auto said = [&](std::string_view part) { return occurrences(read_file(program->output), part); };

  for (std::size_t outage = 1; outage <= 2; ++outage) {
    ASSERT_TRUE(eventually([&] { return said("модуль недоступен: ") >= outage; })) << read_file(program->output);
    EXPECT_EQ(results_files(*dir).size(), outage) << "a file made before the module answered";
    module.server.reset();
    module = start_simulator(*dir, three_reads, port);
    ASSERT_TRUE(eventually([&] { return results_files(*dir).size() == outage + 1; })) << read_file(program->output);
  }
  ASSERT_TRUE(eventually([&] { return said("Повторное подключение к модулю каждые 10 с") == 3; }));
  kill(program->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(program, ample), 0);

  const std::string text = read_file(program->output);
  EXPECT_TRUE(text.ends_with(interrupt_message)) << text.substr(text.size() - 300);
  EXPECT_EQ(occurrences(text, "Ошибка при чтении регистров: чтение входных регистров 0–5: модуль не ответил"), 3u);
  EXPECT_EQ(occurrences(text, "модуль снова отвечает, начинается новая запись."), 2u);
  const auto files = results_files(*dir);
  ASSERT_EQ(files.size(), 3u) << text;
  for (const fs::path& file : files) expect_records(read_file(file), {fixed_record, fixed_record, fixed_record});

  // The run becomes one workbook: nine records, three files and the two breaks between them.
  std::vector<std::string> names;  // named by their start, so in time order once sorted
  for (const fs::path& file : files) names.push_back(file.filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> merge{REPORT_PATH, "-o", "run.xlsx"};
  merge.insert(merge.end(), names.rbegin(), names.rend());
  ASSERT_EQ(wait_for_exit(start_process(merge, *dir, "report"), ample), 0) << read_file(*dir / "report.out");
  const nlohmann::json book = read_workbook(*dir / "run.xlsx");
  EXPECT_EQ(sheet(book, "Данные")["rows"].size(), 1u + 9);
  const nlohmann::json& summary = sheet(book, "Сводка")["rows"];
  const auto row_after = [&](const std::string& heading, std::size_t offset) -> const nlohmann::json& {
    for (std::size_t at = 0; at < summary.size(); ++at) {
      if (summary[at][0] == text_cell(heading)) return summary.at(at + offset);
    }
    throw std::runtime_error("no table " + heading);
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(row_after("Файл", i + 1)[0], text_cell(names[i]));
    expect_number(row_after("Файл", i + 1)[3], 3, "records of file " + std::to_string(i + 1));
  }
  for (std::size_t i = 1; i <= 2; ++i) {
    EXPECT_EQ(row_after("Перерывы между файлами", i)[0], text_cell("Перерыв " + std::to_string(i)));
    // Ten seconds between attempts: a break lasts at least that long.
    EXPECT_GE(row_after("Перерывы между файлами", i)[3]["v"].get<double>(), 10.0) << "break " << i;
  }
}

// Without --keep-recording the first failed cycle ends the program, as in the dialogue, and its
// status says that it failed.
TEST(ModuleOutages, WithoutKeepRecordingTheFirstFailureEndsTheProgram) {
  const temp_dir dir = make_temp_dir();
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", "3"});
  write_config(*dir, make_config(module.port));
  const process program =
      start_process({PROGRAM_PATH, "--protocol", "tcp", "--unit", "1", "--period", "0"}, *dir, "program");
  close_input(program);
  ASSERT_EQ(wait_for_exit(program, ample), 1);
  EXPECT_TRUE(read_file(program->output)
                  .ends_with("+\nОшибка при чтении регистров: чтение входных регистров 0–5: модуль не ответил "
                             "(истекло время ожидания)\n"));
  ASSERT_EQ(results_files(*dir).size(), 1u);
}

}  // namespace

namespace {

// --keep-recording waits out whatever a person can mend, each problem in one line retried every
// 10 s: config.json missing, a link that does not open (saying why), a sensor title broken; once
// all is mended the recording starts, and only then is a new recording announced.
TEST(ModuleOutages, KeepRecordingWaitsOutEveryProblemAPersonCanMend) {
  const temp_dir dir = make_temp_dir();
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  const process program = start_process(
      {PROGRAM_PATH, "--protocol", "tcp", "--unit", "1", "--period", "1", "--keep-recording"}, *dir, "program");
  close_input(program);
  const auto said = [&](std::string_view part) { return occurrences(read_file(program->output), part); };
  const std::string next_attempt = "; следующая попытка через 10 с.\n";

  ASSERT_TRUE(eventually([&] { return said("config.json: файл не найден в папке ") > 0; }))
      << read_file(program->output);
  nlohmann::json config = make_config(module.port);
  config["connection_settings"]["tcp_settings"]["port"] = 1;  // nobody listens there
  write_config(*dir, config);
  ASSERT_TRUE(eventually([&] {
    return said("связь не открывается: соединение отвергнуто: на этом адресе и порту подключений не принимают" +
                next_attempt) > 0;
  })) << read_file(program->output);
  config = make_config(module.port);
  config["current_sensors"]["sensor1"].erase("units");
  write_config(*dir, config);
  ASSERT_TRUE(eventually([&] {
    return said("config.json: current_sensors/sensor1/units: нет такого ключа" + next_attempt) > 0;
  })) << read_file(program->output);
  EXPECT_TRUE(results_files(*dir).empty()) << "a file made for a recording that cannot start";
  write_config(*dir, make_config(module.port));
  const fs::path csv = wait_for_records(*dir, 2);
  kill(program->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(program, ample), 0);

  const std::string text = read_file(program->output);
  EXPECT_EQ(occurrences(text, "Создан файл: " + csv.filename().string()), 1u) << text;
  EXPECT_EQ(occurrences(text, "Работа программы прервана"), 0u) << text;
  EXPECT_EQ(occurrences(text, "начинается новая запись"), 0u) << "the first recording is not a new one";
  expect_records(read_file(csv), {fixed_record, fixed_record}, true);
}

// On a terminal, a recording that started again after an outage shows above its table how many
// files this run has made and when the last break was.
TEST(ModuleOutages, OnATerminalANewRecordingShowsTheRunsFilesAndItsLastBreak) {
  const temp_dir dir = make_temp_dir();
  const std::vector<std::string> two_reads{"--regs", fixed_currents, "--fault", "silent", "--fault-after", "2"};
  simulator module = start_simulator(*dir, two_reads);
  const int port = module.port;
  write_config(*dir, make_config(port));
  const std::string command =
      "env TERM=xterm " + shell_quote(PROGRAM_PATH) + " --protocol tcp --unit 1 --period 0 --keep-recording";
  const process terminal = start_process({"/usr/bin/script", "-qfec", command, "/dev/null"}, *dir, "terminal");
  const auto screen = [&] { return read_file(terminal->output); };
  ASSERT_TRUE(eventually([&] { return occurrences(screen(), "Повторное подключение к модулю") == 1; })) << screen();
  module.server.reset();
  module = start_simulator(*dir, {"--regs", fixed_currents}, port);
  ASSERT_TRUE(eventually([&] {
    const auto files = results_files(*dir);
    return files.size() == 2 && count_records(read_file(files[0])) + count_records(read_file(files[1])) >= 2 + 4;
  })) << screen();
  const pid_t program = descendant_named(terminal->pid, "dezovazeziza");
  ASSERT_NE(program, 0);
  kill(program, SIGTERM);
  ASSERT_EQ(wait_for_exit(terminal, ample), 0);

  const std::string text = screen();
  std::string last_screen = text.substr(text.rfind("\x1b[2J") + 4);
  if (last_screen.starts_with("\x1b[3J")) last_screen.erase(0, 4);
  static const std::regex above_table(
      "^Файлов результатов за этот запуск: 2\\. Последний перерыв в записи: с (\\d{4}-\\d\\d-\\d\\d "
      "\\d\\d:\\d\\d:\\d\\d) "
      "по (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) \\((\\d+) с\\)\\.\r\n\\+-");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(last_screen, found, above_table)) << last_screen;
  EXPECT_GE(std::stoi(found[3]), 10) << "ten seconds pass before the next attempt";
}

}  // namespace
