// The Windows installer under Wine, in a Wine prefix of its own: a silent install, the installed
// logger recording from the simulated module in the working folder, a second install keeping the
// operator's config.json, and a silent uninstall that keeps the working folder. Runs when
// KALMENO_WINDOWS_INSTALLER names the installer (scripts/test sets it after scripts/package).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "support.h"

namespace {

const std::string product = "Kalmeno DezovaZeziza";

// How a shortcut (.lnk) stores a text: UTF-16LE; `text` is ASCII.
std::string utf16(std::string_view text) {
  std::string wide;
  for (const char c : text) wide += {c, '\0'};
  return wide;
}

// What a shortcut starts, as Windows reads it from the .lnk (its Shell Link format): the folder it
// starts in and the arguments it passes; ASCII texts only.
struct shortcut {
  std::string working_dir;
  std::string arguments;
};

shortcut read_shortcut(const std::string& link) {
  const auto number = [&](std::size_t at, std::size_t bytes) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      value |= static_cast<std::size_t>(static_cast<unsigned char>(link.at(at + i))) << (8 * i);
    return value;
  };
  const std::size_t flags = number(0x14, 4);
  std::size_t at = 0x4C;                      // after the header
  if (flags & 0x01) at += 2 + number(at, 2);  // the target's item list
  if (flags & 0x02) at += number(at, 4);      // where the target lies
  shortcut found;
  // Counted UTF-16 strings follow, each only when its flag is set: name, relative path, working
  // folder, arguments.
  for (const std::size_t flag : {0x04, 0x08, 0x10, 0x20}) {
    if (!(flags & flag)) continue;
    const std::size_t characters = number(at, 2);
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) text += static_cast<char>(number(at + 2 + 2 * i, 2));
    at += 2 + 2 * characters;
    while (text.ends_with('\0')) text.pop_back();  // Wine counts the terminating NUL too
    if (flag == 0x10) found.working_dir = text;
    if (flag == 0x20) found.arguments = text;
  }
  return found;
}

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
  // The Startup folder beside the Start menu's programs ("StartUp" under Wine, "Startup" in Windows).
  fs::path startup_folder() const {
    for (const auto& entry : fs::directory_iterator(start_menu().parent_path())) {
      std::string name = entry.path().filename().string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "startup") return entry.path();
    }
    return {};
  }
  // Points the installed config.json at a simulated module; the text written.
  std::string reach_module(int port) const {
    nlohmann::json config = nlohmann::json::parse(read_file(work_folder() / "config.json"));
    config["connection_settings"]["tcp_settings"] = {{"ipv4_address", "127.0.0.1"}, {"port", port}};
    const std::string edited = config.dump(2);
    write_file(work_folder() / "config.json", edited);
    return edited;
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
  EXPECT_NE(logger_shortcut.find(utf16("Documents\\Kalmeno")), std::string::npos);
  EXPECT_FALSE(fs::exists(start_menu() / "Запись без оператора.lnk")) << "recording without an operator is a choice";

  // The operator edits config.json to reach the module, and records from the working folder.
  const simulator sim =
      start_simulator(*dir, {"--regs", "0,16712,0,16512,0,16800", "--fault", "silent", "--fault-after", "2"});
  const std::string edited = reach_module(sim.port);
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

// «Запись без оператора», chosen through the silent install's parameters, which set what the
// installer's page sets: a Start-menu and a Startup shortcut that start the logger in the working
// folder with the chosen options; started from the shortcut, the logger records at once. Values
// that do not fit end a silent install with code 2 before anything is installed; an update keeps
// the choice, /NOUNATTENDED drops it, the uninstaller removes the shortcuts.
TEST_F(WindowsInstaller, RecordingWithoutAnOperatorMakesShortcutsWithTheChosenOptionsThatRecord) {
  const std::vector<std::vector<std::string>> refused{{"/UNIT=248"},  {"/PROTOCOL=udp"}, {"/PROTOCOL=TCP"},
                                                      {"/PERIOD=-1"}, {"/UNIT=07"},      {"/UNIT=1,1"},
                                                      {"/UNIT=1,,2"}, {"/UNIT=1,2,"},    {"/FIXEDRATE", "/PERIOD=0"},
                                                      {"/LINKS=a,,b"}, {"/LINKS=a,a"},   {"/LINKS=a.b"},
                                                      {"/LINKS=" + std::string(33, 'a')}};
  for (const std::vector<std::string>& bad : refused) {
    std::vector<std::string> command{"/usr/bin/wine", installer, "/S"};
    command.insert(command.end(), bad.begin(), bad.end());
    EXPECT_EQ(run_wine(command, "refused"), 2) << bad.front();
    EXPECT_FALSE(fs::exists(program_files())) << bad.front();
  }

  ASSERT_EQ(
      run_wine({"/usr/bin/wine", installer, "/S", "/PROTOCOL=tcp", "/UNIT=7", "/PERIOD=0", "/STARTUP"}, "install"), 0);
  const fs::path in_menu = start_menu() / "Запись без оператора.lnk";
  const fs::path at_startup = startup_folder() / (product + ", запись без оператора.lnk");
  const auto expect_chosen_shortcuts = [&](const std::string& when) {
    for (const fs::path& link : {in_menu, at_startup}) {
      ASSERT_TRUE(fs::exists(link)) << when << ": " << link;
      const std::string bytes = read_file(link);
      EXPECT_NE(bytes.find("\\Kalmeno DezovaZeziza\\dezovazeziza.exe"), std::string::npos) << when << ": " << link;
      const shortcut started = read_shortcut(bytes);
      EXPECT_EQ(started.arguments, "--protocol tcp --unit 7 --period 0 --keep-recording") << when << ": " << link;
      EXPECT_TRUE(started.working_dir.ends_with("\\Documents\\Kalmeno")) << when << ": " << started.working_dir;
    }
  };
  expect_chosen_shortcuts("installed");

  // The logger as the shortcut starts it: in its folder, with its arguments. (Opened through the
  // shell, Wine without a display gives it a console window that cannot be written to.)
  const simulator sim = start_simulator(*dir, {"--regs", fixed_currents, "--unit", "7"});
  reach_module(sim.port);
  std::vector<std::string> command{"/usr/bin/wine", (program_files() / "dezovazeziza.exe").string()};
  for (const std::string& word : words_of(read_shortcut(read_file(in_menu)).arguments)) command.push_back(word);
  const process logger = start_process(command, work_folder(), "shortcut");
  close_input(logger);
  const fs::path results = wait_for_records(work_folder(), 2);
  run_wine({"/usr/bin/wineserver", "-k"}, "stop");
  wait_for_exit(logger, ample);
  // The module answers unit 7 only: each record is an answer to the shortcut's --unit.
  EXPECT_GE(count_records(read_file(results)), 3u);  // the header and two records
  EXPECT_EQ(read_file(logger->output).find("Enter"), std::string::npos) << "a question without an operator";

  // An update keeps the choice, so recording still resumes after a power cut; it can be dropped.
  ASSERT_EQ(run_wine({"/usr/bin/wine", installer, "/S"}, "update"), 0);
  expect_chosen_shortcuts("updated");
  ASSERT_EQ(run_wine({"/usr/bin/wine", installer, "/S", "/NOUNATTENDED"}, "dropped"), 0);
  EXPECT_FALSE(fs::exists(in_menu) || fs::exists(at_startup)) << "shortcuts of a dropped choice";

  // Several modules on one line, on the clock's grid.
  ASSERT_EQ(run_wine({"/usr/bin/wine", installer, "/S", "/UNIT=1,2,5", "/PERIOD=2", "/FIXEDRATE"}, "line"), 0);
  EXPECT_EQ(read_shortcut(read_file(in_menu)).arguments,
            "--protocol tcp --unit 1,2,5 --period 2 --fixed-rate --keep-recording");

  // A plant: every link of config.json, or those named.
  ASSERT_EQ(run_wine({"/usr/bin/wine", installer, "/S", "/LINKS", "/PERIOD=1", "/FIXEDRATE"}, "plant"), 0);
  EXPECT_EQ(read_shortcut(read_file(in_menu)).arguments, "--links --period 1 --fixed-rate --keep-recording");
  ASSERT_EQ(run_wine({"/usr/bin/wine", installer, "/S", "/LINKS=boiler,line_2", "/PERIOD=3"}, "links"), 0);
  EXPECT_EQ(read_shortcut(read_file(in_menu)).arguments,
            "--links boiler,line_2 --period 3 --fixed-rate --keep-recording")
      << "the grid as chosen before";

  ASSERT_EQ(run_wine({"/usr/bin/wine", installer, "/S", "/PERIOD=5", "/STARTUP"}, "again"), 0);
  ASSERT_EQ(run_wine({"/usr/bin/wine", (program_files() / "uninstall.exe").string(), "/S"}, "uninstall"), 0);
  EXPECT_FALSE(fs::exists(at_startup)) << "a Startup shortcut outliving the program";
}

}  // namespace
