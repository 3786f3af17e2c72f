// The Windows build of the program, run under Wine against the simulated module on Linux. These
// run when KALMENO_WINDOWS_BUILD names the Windows build's folder (scripts/test sets it after the
// Windows build); KALMENO_WINE_COM12 names the path that Wine's COM12 is mapped to.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "support.h"

namespace {

const std::string interrupt_message = "\nОстановка программы пользователем. Спасибо за использование приложения!\n";
const std::string fixed_currents = "0,16712,0,16512,0,16800";  // 12.5, 4.0 and 20.0 mA

struct WindowsE2E : testing::Test {
  temp_dir dir = make_temp_dir();
  const char* windows_build = std::getenv("KALMENO_WINDOWS_BUILD");

  void SetUp() override {
    if (!windows_build) GTEST_SKIP() << "KALMENO_WINDOWS_BUILD is not set (scripts/test sets it)";
  }
  process start_windows_program() const {
    return start_process({"/usr/bin/wine", (fs::path(windows_build) / "dezovazeziza.exe").string()}, *dir, "program");
  }
  // Standard output in text mode ends lines with CR LF on Windows; the texts are compared without.
  std::string output(const process& program) const {
    return std::regex_replace(read_file(program->output), std::regex("\r\n"), "\n");
  }
};

TEST_F(WindowsE2E, RecordsOverTcpWithTheDesignedTextsAndFileBytes) {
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
  const simulator sim = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, make_config(sim.port));
  const process program = start_windows_program();
  // An hour's period: only a wait that wakes on Ctrl+C ends within the test's patience.
  send_input(program, questions(1, 1, 3600) + "0\n1\n\n");
  const fs::path csv = wait_for_records(*dir, 1);
  kill(program->pid, SIGINT);
  ASSERT_EQ(wait_for_exit(program, ample), 0);
  EXPECT_TRUE(output(program).ends_with(interrupt_message)) << output(program);
  expect_records(read_file(csv), {"53.125;0.0;100.0"});
}

TEST_F(WindowsE2E, RecordsOverRtuFromCom12) {
  const char* com12 = std::getenv("KALMENO_WINE_COM12");
  if (!com12) GTEST_SKIP() << "KALMENO_WINE_COM12 is not set (scripts/test sets it)";
  const serial_pair line = start_serial_pair(*dir, com12);
  const process module = start_process({SIMULATOR_PATH, "--rtu", line.end_a.string(), "--baud", "9600", "--regs",
                                        fixed_currents, "--fault", "silent", "--fault-after", "2"},
                                       *dir, "sim");
  ASSERT_TRUE(wait_for_text(module->output, "serving RTU", ample));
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
