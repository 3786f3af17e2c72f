// Child processes for the end-to-end tests (POSIX only): the program, the simulated module, socat.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support.h"

// Runs the outside programs the tests need and treats text in their output or log files as the
// signal that they are ready. The other starters build an argument list and hand it to
// start_process, which returns an owning handle whose deleter kills and reaps whatever still runs.
// A handle's exit_status is the shared state: wait_for_exit fills it once, and the deleter reads
// it to know whether the pid is still its own. Servers that throw while starting are therefore
// cleaned up by unwinding alone. The remaining helpers inspect running processes, check the
// workbook reader's JSON, or prepare arguments.
extern char** environ;

void process_reaper::operator()(child_process* child) const {
  // An input_fd of -1 means close_input already ran; closing the old number again could hit a
  // descriptor opened since.
  if (child->input_fd != -1) close(child->input_fd);
  // A recorded status means the pid is already reaped and may belong to another process by now, so
  // it must not be signalled. Otherwise the wait after SIGKILL keeps the child from staying behind
  // as a zombie.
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
  // Close-on-exec keeps both pipe ends out of children started later. If one inherited the write
  // end, close_input would not give this child an end of file.
  if (pipe2(input, O_CLOEXEC) == -1) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not carry the close-on-exec flag, so it survives into the
  // program while the original ends close.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, child->output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, child->errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added. Changing folder last means a relative `cwd` is
  // still resolved from the parent's folder when the two output files are opened.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> args;
  // These pointers borrow the strings of `argv`, which has to stay unchanged until posix_spawn
  // returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Every child runs in the same UTF-8 locale whatever the caller's: Wine, for one, can make
  // Cyrillic file names only when the locale's character set holds them.
  static char utf8_locale[] = "LC_ALL=C.UTF-8";
  std::vector<char*> env;
  for (char** var = environ; *var; ++var) {
    // The equals sign limits a match to that exact variable: TERMINFO=x stays. "LC_" has none, so
    // LC_CTYPE, LC_ALL and the rest go, leaving the entry appended below as the only LC_ setting.
    const bool replaced =
        std::strncmp(*var, "TERM=", 5) == 0 || std::strncmp(*var, "LC_", 3) == 0 || std::strncmp(*var, "LANG=", 5) == 0;
    if (!replaced) env.push_back(*var);
  }
  env.push_back(utf8_locale);
  env.push_back(nullptr);

  // posix_spawn returns the error number itself instead of setting errno, hence strerror(failed)
  // below.
  const int failed = posix_spawn(&child->pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  child->input_fd = input[1];
  if (failed) {
    // Marks the child as ended, so the deleter that runs during unwinding neither signals nor
    // waits for a process that never existed. The pipe's write end is already stored and gets
    // closed there.
    child->exit_status = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  }
  return child;
}

void send_input(const process& child, std::string_view text) {
  // A partial write counts as a failure too, so a test never goes on with half of its answers
  // sent.
  if (write(child->input_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the child's input");
  }
}

void close_input(const process& child) {
  close(child->input_fd);
  child->input_fd = -1;
}

// Polls every 5 ms and looks at the child before the clock, so even a zero limit notices one that
// has already ended. A pid can be reaped only once, so the status is kept and later calls return
// it at once. After nullopt the child is still running and may be waited for again.
std::optional<int> wait_for_exit(const process& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child->exit_status) {
    int status = 0;
    const pid_t done = waitpid(child->pid, &status, WNOHANG);
    if (done == child->pid) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives -9.
      child->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return child->exit_status;
}

// Takes one snapshot of /proc, then searches it breadth first from `ancestor`, so a matching child
// is found before a matching grandchild. The ancestor's own name is not considered. The kernel
// shortens the names it reports to 15 characters, so `name` must be given in that form.
pid_t descendant_named(pid_t ancestor, const std::string& name) {
  struct process_entry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;
  };
  std::vector<process_entry> processes;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Only all-digit entries are processes; others, such as "meminfo", are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open. Its status then yields no lines, and it
    // stays in the list with an empty name and parent 0.
    std::ifstream status(entry.path() / "status");
    process_entry found{std::atoi(pid.c_str()), 0, {}};
    for (std::string line; std::getline(status, line);) {
      // In "Name:\tsocat" the search starts at index 5, passes the tab and takes the text from
      // index 6, "socat".
      if (line.starts_with("Name:")) found.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) found.parent = std::atoi(line.c_str() + 5);
    }
    processes.push_back(found);
  }
  std::vector<pid_t> line_of_descent{ancestor};
  // The list grows while it is walked, so it is indexed: push_back could invalidate iterators.
  for (std::size_t at = 0; at < line_of_descent.size(); ++at) {
    for (const process_entry& process : processes) {
      if (process.parent != line_of_descent[at]) continue;
      if (process.name == name) return process.pid;
      line_of_descent.push_back(process.pid);
    }
  }
  return 0;
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The probe
// never listens or connects, so closing it releases the port for the server to bind.
int unused_port() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  close(probe);
  return ntohs(address.sin_port);
}

namespace {

// Runs a command to its end; throws with its errors when it fails.
void run_to_end(const std::vector<std::string>& argv, const fs::path& dir, std::string_view name) {
  const process command = start_process(argv, dir, name);
  // A timeout gives nullopt, which also differs from 0, so a hanging command is reported as a
  // failure and then killed by its handle.
  if (wait_for_exit(command, ample) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + read_file(command->errors) + read_file(command->output));
  }
}

}  // namespace

// The order matters: the authority's key and certificate come first, then the server's request,
// then the signing that needs all of them. Each step has its own name, so its output files remain
// apart.
void make_certificates(const fs::path& dir) {
  const std::string openssl = "/usr/bin/openssl";
  run_to_end({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kalmeno test CA",
              "-keyout", "ca.key", "-out", "ca.crt"},
             dir, "ca");
  run_to_end({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
              "-out", "server.csr"},
             dir, "csr");
  // Clients match an IP address against subjectAltName rather than the common name. It is passed
  // at signing because `x509 -req` does not take extensions from the request by default.
  write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1\n");
  run_to_end({openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
              "-days", "2", "-extfile", "server.ext", "-out", "server.crt"},
             dir, "sign");
}

broker start_broker(const fs::path& dir, const std::string& password, bool tls, int port, int tls_port) {
  broker started{nullptr, port ? port : unused_port(), 0, {}, {}};
  fs::create_directories(dir / "persistence");
  // When started as root, mosquitto otherwise switches to its own account, which might not be able
  // to use the test's folder. With per_listener_settings false, the access rules below hold for
  // both listeners.
  std::string config = "user root\nper_listener_settings false\npersistence true\npersistence_location " +
                       (dir / "persistence").string() + "/\nlog_dest file " + (dir / "broker.log").string() +
                       "\nlog_type all\n";
  config += password.empty() ? "allow_anonymous true\n"
                             : "allow_anonymous false\npassword_file " + (dir / "passwords").string() + "\n";
  config += "listener " + std::to_string(started.port) + " 127.0.0.1\n";
  if (!password.empty())
    run_to_end({"/usr/bin/mosquitto_passwd", "-c", "-b", "passwords", "logger", password}, dir, "passwd");
  if (tls) {
    // Certificates already in the folder are kept, so a broker started there again still matches
    // the ca.crt its clients hold.
    if (!fs::exists(dir / "ca.crt")) make_certificates(dir);
    started.tls_port = tls_port ? tls_port : unused_port();
    started.ca_file = dir / "ca.crt";
    // The certificate options apply to the listener line before them, so this block has to follow
    // the TLS listener and leaves the plain one unencrypted.
    config += "listener " + std::to_string(started.tls_port) + " 127.0.0.1\ncafile " + started.ca_file.string() +
              "\ncertfile " + (dir / "server.crt").string() + "\nkeyfile " + (dir / "server.key").string() + "\n";
  }
  write_file(dir / "mosquitto.conf", config);
  started.log = dir / "broker.log";
  // A broker started again writes on after its predecessor's log; measured before it starts, so
  // that its own first lines are never counted as old ones.
  const std::size_t earlier = read_file(started.log).size();
  started.server = start_process({"/usr/sbin/mosquitto", "-c", (dir / "mosquitto.conf").string()}, dir, "broker");
  // With TLS, the line awaited is that of the listener written last in the configuration.
  const std::string listening =
      "Opening ipv4 listen socket on port " + std::to_string(tls ? started.tls_port : started.port);
  const auto deadline = std::chrono::steady_clock::now() + ample;
  while (read_file(started.log).find(listening, earlier) == std::string::npos) {
    // wait_for_exit serves as the 5 ms pause between reads and as the check for an early death.
    // Any exit ends the wait, status 0 included, since the optional then holds a value.
    if (std::chrono::steady_clock::now() > deadline || wait_for_exit(started.server, 5ms)) {
      throw std::runtime_error("the broker did not start: " + read_file(started.log) +
                               read_file(started.server->errors));
    }
  }
  return started;
}

std::vector<std::string> subscriber_command(const broker& at, const fs::path& dir,
                                            const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(at.port)};
  argv.insert(argv.end(), options.begin(), options.end());
  // The password file that start_broker leaves in `dir` decides whether credentials are sent. The
  // password here is fixed, so a test using this command must start its broker with the same one.
  if (fs::exists(dir / "passwords")) argv.insert(argv.end(), {"-u", "logger", "-P", "secret"});
  return argv;
}

process start_subscriber(const broker& at, const fs::path& dir, const std::string& name, const std::string& topics) {
  // A persistent session (-c) needs a fixed client id (-i), by which the broker recognises the
  // subscriber when it returns.
  const std::vector<std::string> argv = subscriber_command(at, dir, {"-q", "1", "-c", "-i", name, "-t", topics, "-v"});
  process subscriber = start_process(argv, dir, name);
  // The broker says when the subscription stands.
  if (!wait_for_text(at.log, name + " 1 " + topics, ample)) {
    throw std::runtime_error("the subscriber did not subscribe: " + read_file(at.log));
  }
  return subscriber;
}

simulator start_simulator(const fs::path& dir, const std::vector<std::string>& options, int port) {
  std::vector<std::string> argv{SIMULATOR_PATH, "--tcp", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  simulator sim{start_process(argv, dir, "sim"), 0};
  constexpr std::string_view marker = "listening on 127.0.0.1:";
  if (!wait_for_text(sim.server->output, marker, ample)) {
    throw std::runtime_error("the simulator did not start: " + read_file(sim.server->errors));
  }
  const std::string log = read_file(sim.server->output);
  sim.port = std::atoi(log.c_str() + log.find(marker) + marker.size());
  return sim;
}

serial_pair start_serial_pair(const fs::path& dir, const fs::path& end_b) {
  serial_pair pair{nullptr, dir / "ttyA", end_b.empty() ? dir / "ttyB" : end_b};
  pair.socat = start_process(
      {"/usr/bin/socat", "pty,raw,echo=0,link=" + pair.end_a.string(), "pty,raw,echo=0,link=" + pair.end_b.string()},
      dir, "socat");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // exists() follows the links socat makes, so an end counts only once its pseudo-terminal is
  // there as well.
  while (!(fs::exists(pair.end_a) && fs::exists(pair.end_b))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("socat made no serial pair");
    std::this_thread::sleep_for(5ms);
  }
  return pair;
}

process start_logger(const fs::path& dir, const std::string& units, int period, const std::vector<std::string>& more,
                     const std::string& protocol) {
  std::vector<std::string> argv{PROGRAM_PATH, "--protocol",          protocol, "--unit", units,
                                "--period",   std::to_string(period)};
  argv.insert(argv.end(), more.begin(), more.end());
  process logger = start_process(argv, dir, "program");
  // The logger meets end of file if it reads its input, so it cannot hang waiting for an answer.
  close_input(logger);
  return logger;
}

std::vector<std::string> as_nobody(const std::vector<std::string>& argv) {
  std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::string why_nobody_cannot_run_the_logger() {
  const temp_dir dir = make_temp_dir();
  // Mode 0755 lets another account enter the folder. The output files need no wider rights: they
  // are opened before setpriv changes the account.
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  const process version = start_process(as_nobody({PROGRAM_PATH, "--version"}), *dir, "version");
  if (wait_for_exit(version, ample) == 0) return {};
  return "the logger does not run as the account nobody here: " + read_file(version->errors);
}

process start_program(const fs::path& dir) {
  // The input stays open here, so the test can answer the program's questions with send_input.
  return start_process({PROGRAM_PATH}, dir, "program");
}

// Give an absolute path: the reader starts in the workbook's own folder, where a relative
// out/book.xlsx would be looked up as out/out/book.xlsx. Its output files land beside the
// workbook.
nlohmann::json read_workbook(const fs::path& workbook, const std::vector<std::string>& rows) {
  std::vector<std::string> argv{"/usr/bin/python3", READ_WORKBOOK_SCRIPT, workbook.string()};
  argv.insert(argv.end(), rows.begin(), rows.end());
  const process reader = start_process(argv, workbook.parent_path(), "reader");
  if (wait_for_exit(reader, ample) != 0) throw std::runtime_error("openpyxl failed: " + read_file(reader->errors));
  return nlohmann::json::parse(read_file(reader->output));
}

// The result refers into `book`, which must outlive it; do not pass a temporary.
const nlohmann::json& sheet(const nlohmann::json& book, std::string_view name) {
  for (const nlohmann::json& found : book["sheets"]) {
    if (found["name"] == name) return found;
  }
  throw std::runtime_error("no sheet " + std::string(name));
}

void expect_number(const nlohmann::json& cell, double value, const std::string& where) {
  // A failed ASSERT leaves only this helper, so the calling test runs on.
  ASSERT_TRUE(cell.is_object() && cell["t"] == "n") << where << ": " << cell;
  const double read = std::strtod(cell["v"].get<std::string>().c_str(), nullptr);
  // Comparing bits tells 0.0 from -0.0, which == would not. strtod reads the hexadecimal form
  // without rounding: "0x1.8p+0" is exactly 1.5.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(value))
      << where << ": " << read << " instead of " << value;
}

void expect_time(const nlohmann::json& cell, const std::string& time, const std::string& where) {
  EXPECT_EQ(cell, (nlohmann::json{{"t", "d"}, {"v", time}})) << where;
}

nlohmann::json text_cell(const std::string& value) {
  return {{"t", "s"}, {"v", value}};
}

bool namespaces_available() {
  // Tries the real thing with a command that does nothing; a missing unshare or a refusal by the
  // kernel both give a nonzero status.
  return std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") == 0;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  // A quote cannot stand inside single quotes, so each one closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

process start_in_mount_namespace(const std::string& script, const fs::path& cwd, std::string_view name) {
  // The script is one argument to sh, so paths put into it need shell_quote. unshare replaces
  // itself with the shell here, so the handle's pid is the shell's.
  return start_process({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script}, cwd,
                       name);
}

// `line` must stay alive as long as the module, because destroying it kills socat and with it both
// ends of the line.
process start_rtu_simulator(const serial_pair& line, const fs::path& dir, const std::vector<std::string>& options) {
  std::vector<std::string> argv{SIMULATOR_PATH, "--rtu", line.end_a.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  process module = start_process(argv, dir, "sim");
  if (!wait_for_text(module->output, "serving RTU", ample)) throw std::runtime_error("the RTU module did not start");
  return module;
}
