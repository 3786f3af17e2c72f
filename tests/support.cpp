#include "support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The first `count` records of `data`, or all of it when it has fewer.
std::string first_records(const std::string& data, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    end = data.find("\r\n", end);
    if (end == std::string::npos) return data;
    end += 2;
  }
  return data.substr(0, end);
}

}  // namespace

void tree_remover::operator()(fs::path* dir) const {
  std::error_code ignored;
  fs::remove_all(*dir, ignored);
  delete dir;
}

temp_dir make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kalmeno-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return temp_dir(new fs::path(pattern));
}

void cwd_restorer::operator()(fs::path* previous) const {
  fs::current_path(*previous);
  delete previous;
}

working_dir enter_dir(const fs::path& dir) {
  working_dir previous(new fs::path(fs::current_path()));
  fs::current_path(dir);
  return previous;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void process_reaper::operator()(child_process* child) const {
  if (child->input_fd != -1) close(child->input_fd);
  if (!child->exit_status) {
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
  }
  delete child;
}

process start_process(const std::vector<std::string>& argv, const fs::path& cwd, std::string_view name) {
  process child(new child_process);
  child->output = cwd / (std::string(name) + ".out");
  child->errors = cwd / (std::string(name) + ".err");

  int input[2];
  if (pipe2(input, O_CLOEXEC) == -1) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, child->output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, child->errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** var = environ; *var; ++var) {
    if (std::strncmp(*var, "TERM=", 5) != 0) env.push_back(*var);
  }
  env.push_back(nullptr);

  const int failed = posix_spawn(&child->pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  child->input_fd = input[1];
  if (failed) {
    child->exit_status = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  }
  return child;
}

void send_input(const process& child, std::string_view text) {
  if (write(child->input_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the child's input");
  }
}

void close_input(const process& child) {
  close(child->input_fd);
  child->input_fd = -1;
}

std::optional<int> wait_for_exit(const process& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child->exit_status) {
    int status = 0;
    const pid_t done = waitpid(child->pid, &status, WNOHANG);
    if (done == child->pid) {
      child->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return child->exit_status;
}

bool wait_for_text(const fs::path& file, std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

simulator start_simulator(const fs::path& dir, const std::vector<std::string>& options) {
  std::vector<std::string> argv{SIMULATOR_PATH, "--tcp", "127.0.0.1:0"};
  argv.insert(argv.end(), options.begin(), options.end());
  simulator sim{start_process(argv, dir, "sim"), 0};
  constexpr std::string_view marker = "listening on 127.0.0.1:";
  if (!wait_for_text(sim.server->output, marker, 5s)) {
    throw std::runtime_error("the simulator did not start: " + read_file(sim.server->errors));
  }
  const std::string log = read_file(sim.server->output);
  sim.port = std::atoi(log.c_str() + log.find(marker) + marker.size());
  return sim;
}

serial_pair start_serial_pair(const fs::path& dir) {
  serial_pair pair{nullptr, dir / "ttyA", dir / "ttyB"};
  pair.socat = start_process({"/usr/bin/socat", "pty,raw,echo=0,link=" + pair.end_a.string(),
                              "pty,raw,echo=0,link=" + pair.end_b.string()},
                             dir, "socat");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!(fs::exists(pair.end_a) && fs::exists(pair.end_b))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("socat made no serial pair");
    std::this_thread::sleep_for(5ms);
  }
  return pair;
}

nlohmann::json make_config(int port) {
  nlohmann::json sensor = {{"value", "Ток"}, {"units", "мА"},    {"min_current_ma", 4},
                           {"max_current_ma", 20}, {"min_range", 0}, {"max_range", 100}};
  return {
      {"connection_settings",
       {{"tcp_settings", {{"ipv4_address", "127.0.0.1"}, {"port", port}}},
        {"rtu_settings", {{"serial_port", "/dev/null"}, {"baud_rate", 9600}}}}},
      {"holding_configuration",
       {{"ch1_update_period_ms", 101},
        {"ch2_update_period_ms", 102},
        {"ch3_update_period_ms", 103},
        {"ch1_average_range", 11},
        {"ch2_average_range", 12},
        {"ch3_average_range", 13}}},
      {"current_sensors", {{"sensor1", sensor}, {"sensor2", sensor}, {"sensor3", sensor}}},
  };
}

void write_config(const fs::path& dir, const nlohmann::json& config) {
  write_file(dir / "config.json", config.dump(2));
}

// Two Enters for the screens, then protocol, unit id and poll period.
std::string questions(int protocol, int unit_id, int poll_period) {
  return "\n\n" + std::to_string(protocol) + "\n" + std::to_string(unit_id) + "\n" + std::to_string(poll_period) + "\n";
}


process start_program(const fs::path& dir) {
  return start_process({PROGRAM_PATH}, dir, "program");
}

std::vector<fs::path> results_files(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("results_", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

std::size_t count_records(const std::string& csv) {
  std::size_t count = 0;
  for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2)) ++count;
  return count;
}

// Waits until the only results file holds `records` data records; its path.
fs::path wait_for_records(const fs::path& dir, std::size_t records, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto files = results_files(dir);
    if (files.size() == 1 && count_records(read_file(files[0])) >= records + 1) return files[0];
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error("the results file did not reach " + std::to_string(records) + " records");
}

// The header and then one data record per pattern (written without the time stamp); records after
// those are left out when `more_allowed`.
void expect_records(const std::string& csv, const std::vector<std::string>& records, bool more_allowed) {
  const std::string header = "Date Time;Ch1: Ток, мА;Ch2: Ток, мА;Ch3: Ток, мА\r\n";
  ASSERT_EQ(csv.substr(0, header.size()), header);
  std::string data = csv.substr(header.size());
  if (more_allowed) data = first_records(data, records.size());
  std::string pattern;
  for (const std::string& record : records) pattern += R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d;)" + record + "\r\n";
  EXPECT_TRUE(std::regex_match(data, std::regex(pattern))) << csv;
}

