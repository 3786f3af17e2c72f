// The Windows installer under Wine, in a Wine prefix of its own: a silent install, the installed
// logger recording from the simulated module in the working folder, a second install keeping the
// operator's config.json, and a silent uninstall that keeps the working folder. Runs when
// KALMENO_WINDOWS_INSTALLER names the installer (scripts/test sets it after scripts/package).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"

namespace {

const std::string product = "Kalmeno DezovaZeziza";

struct WindowsInstaller : testing::Test {
  const char* installer = std::getenv("KALMENO_WINDOWS_INSTALLER");
  temp_dir dir = make_temp_dir();
  // Wine maps the user's Documents to $HOME, so the working folder lands in home/Kalmeno.
  fs::path prefix = *dir / "prefix";
  fs::path home = *dir / "home";

  std::string previous_prefix = std::getenv("WINEPREFIX") ? std::getenv("WINEPREFIX") : "";
  std::string previous_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  void SetUp() override {
    if (!installer) GTEST_SKIP() << "KALMENO_WINDOWS_INSTALLER is not set (scripts/test sets it)";
    fs::create_directories(home);
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(run_wine({"/usr/bin/wineboot", "--init"}, "wineboot"), 0);
  }
  void TearDown() override {
    if (!installer) return;
    run_wine({"/usr/bin/wineserver", "-k"}, "wineserver");
    setenv("WINEPREFIX", previous_prefix.c_str(), 1);
    setenv("HOME", previous_home.c_str(), 1);
  }
  // Runs a Wine command and waits for every process of the prefix (an uninstaller restarts itself).
  std::optional<int> run_wine(const std::vector<std::string>& argv, std::string_view name) const {
    const process command = start_process(argv, *dir, name);
    const std::optional<int> status = wait_for_exit(command, ample);
    const process server = start_process({"/usr/bin/wineserver", "-w"}, *dir, "wineserver");
    wait_for_exit(server, ample);
    return status;
  }
  fs::path program_files() const {
    return prefix / "drive_c" / "Program Files" / product;
  }
  fs::path start_menu() const {
    for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users")) {
      const fs::path menu = user.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs" / product;
      if (fs::exists(menu)) return menu;
    }
    return {};
  }
  fs::path work_folder() const {
    return home / "Kalmeno";
  }
};

// The installed files, shortcuts and working folder, recording, reinstalling and uninstalling.
TEST_F(WindowsInstaller, InstallsRecordsKeepsTheOperatorsFilesAndUninstalls) {
  ASSERT_EQ(run_wine({"/usr/bin/wine", installer, "/S"}, "install"), 0);
  for (const char* file :
       {"dezovazeziza.exe", "kalmeno-report.exe", "kalmeno-sim.exe", "README.md", "guide-ru.html", "uninstall.exe"}) {
    EXPECT_TRUE(fs::exists(program_files() / file)) << file;
  }
  EXPECT_EQ(read_file(work_folder() / "config.json"), read_file(fs::path(SOURCE_DIR) / "examples/config.json"));
  ASSERT_FALSE(start_menu().empty());
  for (const std::string& shortcut :
       {product, std::string("Книги Excel из результатов"), std::string("Настройки (config.json)"),
        std::string("Папка с результатами"), std::string("Руководство оператора")}) {
    EXPECT_TRUE(fs::exists(start_menu() / (shortcut + ".lnk"))) << shortcut;
  }
  // The logger's shortcut starts it in the working folder (a UTF-16 string inside the .lnk).
  const std::string logger_shortcut = read_file(start_menu() / (product + ".lnk"));
  const std::string documents = "D\0o\0c\0u\0m\0e\0n\0t\0s\0\\\0K\0a\0l\0m\0e\0n\0o\0";
  EXPECT_NE(logger_shortcut.find(std::string(documents.data(), documents.size())), std::string::npos);

  // The operator edits config.json to reach the module, and records from the working folder.
  const simulator sim =
      start_simulator(*dir, {"--regs", "0,16712,0,16512,0,16800", "--fault", "silent", "--fault-after", "2"});
  nlohmann::json config = nlohmann::json::parse(read_file(work_folder() / "config.json"));
  config["connection_settings"]["tcp_settings"] = {{"ipv4_address", "127.0.0.1"}, {"port", sim.port}};
  const std::string edited = config.dump(2);
  write_file(work_folder() / "config.json", edited);
  const process logger =
      start_process({"/usr/bin/wine", (program_files() / "dezovazeziza.exe").string()}, work_folder(), "logger");
  send_input(logger, questions(1, 1, 0) + "0\n1\n\n");
  ASSERT_EQ(wait_for_exit(logger, ample), 0) << read_file(logger->output);
  const auto results = results_files(work_folder());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(count_records(read_file(results[0])), 3u);  // the header and two records

  ASSERT_EQ(run_wine({"/usr/bin/wine", installer, "/S"}, "install-again"), 0);
  EXPECT_EQ(read_file(work_folder() / "config.json"), edited);

  ASSERT_EQ(run_wine({"/usr/bin/wine", (program_files() / "uninstall.exe").string(), "/S"}, "uninstall"), 0);
  EXPECT_FALSE(fs::exists(program_files()));
  EXPECT_TRUE(start_menu().empty());
  EXPECT_EQ(read_file(work_folder() / "config.json"), edited);
  EXPECT_EQ(results_files(work_folder()), results);
}

}  // namespace
