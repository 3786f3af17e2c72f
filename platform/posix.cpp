// The operating-system seam on Linux (POSIX).
#include <arpa/inet.h>
#include <malloc.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <limits>

#include "platform/platform.h"

extern char** environ;

namespace {

// A pipe the stop handler writes to and never drained: it stays readable, so that every thread
// waiting in poll_or_interrupt wakes, not only the one the signal was delivered to (the recordings
// of several links wait on threads of their own).
int stop_pipe[2] = {-1, -1};

void handle_stop_signal(int) {
  request_interrupt();
  if (stop_pipe[1] != -1) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
  }
}

struct fd_closer {
  void operator()(const int* fd) const {
    ::close(*fd);
  }
};
using fd_owner = std::unique_ptr<const int, fd_closer>;

write_result failure(write_step step, int error) {
  write_result result;
  result.failed = step;
  result.error = errno_code(error);
  return result;
}

// Flushes the entry of a new file in `folder` to stable storage. A file system that cannot sync
// a folder (EINVAL) keeps its entries by other means.
int sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return errno;
  const fd_owner owner(&fd);
  if (::fsync(fd) == -1 && errno != EINVAL) return errno;
  return 0;
}

// Writes `bytes` at the end of the open file `fd` in one write and, when `flush`, flushes them to
// stable storage; a write that fails part way is cut back to the size before it.
write_result write_at_end(int fd, std::string_view bytes, bool flush = true) {
  struct stat before {};
  if (::fstat(fd, &before) == -1) return failure(write_step::write, errno);
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  if (written != static_cast<ssize_t>(bytes.size())) {
    const int error = written == -1 ? errno : ENOSPC;
    if (written > 0 && ::ftruncate(fd, before.st_size) == -1) return failure(write_step::cut_back, error);
    return failure(write_step::write, error);
  }
  if (flush && ::fsync(fd) == -1) return failure(write_step::flush, errno);
  return {};
}

// Gives the file `from`, written whole, the name `to` in one step: in the place of what has that
// name, or only where nothing has it. 0, or the errno.
int give_name(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot rename without replacing: a second name, made only where there is
  // none, then the first one taken away.
  if (::link(from.c_str(), to.c_str()) == -1) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Writes the whole of a new or replaced file as write_file_durably says.
write_result write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool replace) {
  for (int attempt = 1;; ++attempt) {
    const std::filesystem::path temporary = temporary_name_of(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd == -1) return failure(write_step::open, errno);
    write_result result = write_at_end(fd, bytes);
    if (::close(fd) == -1 && result.failed == write_step::none) result = failure(write_step::close, errno);
    if (result.failed != write_step::none) {
      ::unlink(temporary.c_str());
      return result;
    }
    const int named = give_name(temporary, path, replace);
    if (named == 0) {
      if (const int error = sync_folder(path.parent_path())) return failure(write_step::sync_folder, error);
      return {};
    }
    ::unlink(temporary.c_str());
    if (named == EEXIST) return name_taken_result();
    // The temporary file went before it took its name (the start of another logger in this folder
    // removes what a power cut left): it is written again.
    if (named != ENOENT || attempt == 3) return failure(write_step::open, named);
  }
}

// Opens `name` without following a link at it and without blocking, as a regular file; the open
// descriptor, or -1 with `problem` (and `error`) said.
int open_regular(const std::filesystem::path& name, int flags, bool follow_links, small_file_problem& problem,
                 std::error_code& error) {
  const int fd = ::open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd == -1) {
    error = errno_code(errno);
    problem = errno == ENOENT ? small_file_problem::missing
              : errno == ELOOP && !follow_links ? small_file_problem::link
                                                : small_file_problem::cannot_open;
    return -1;
  }
  struct stat info {};
  problem = ::fstat(fd, &info) == -1   ? small_file_problem::cannot_read
            : S_ISDIR(info.st_mode)    ? small_file_problem::directory
            : !S_ISREG(info.st_mode)   ? small_file_problem::not_regular
                                       : small_file_problem::none;
  if (problem == small_file_problem::none) return fd;
  error = errno_code(problem == small_file_problem::cannot_read ? errno : 0);
  ::close(fd);
  return -1;
}

constexpr int baud_rates[] = {110,     300,     600,     1200,    2400,    4800,    9600,   19200,
                              38400,   57600,   115200,  230400,  460800,  500000,  576000, 921600,
                              1000000, 1152000, 1500000, 2500000, 3000000, 3500000, 4000000};

// SIGINT and SIGTERM: the signals that ask the program to stop.
sigset_t stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  return stops;
}

// Waits in ppoll for `fd` (none: -1) to become readable, for `timeout` (none: no limit) or for a
// stop signal. The stop signals are blocked except inside ppoll itself, so one that arrives just
// before the wait still ends it rather than being noticed only when the wait is over.
// Returns ppoll's result: 1 readable, 0 time is up, -1 with errno (EINTR: a signal came).
int poll_or_interrupt(int fd, const timespec* timeout) {
  const sigset_t stops = stop_signals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  int result = -1;
  errno = EINTR;
  if (!interrupt_requested()) {
    // The stop pipe first, so that a wait for nothing (fd -1) still wakes with it.
    pollfd inputs[2] = {{stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    result = ::ppoll(inputs, fd == -1 ? 1 : 2, timeout, &before);
    if (result > 0 && (inputs[0].revents & POLLIN) != 0) {
      // A stop withdrawn since (a test's) leaves the pipe readable: drained, the wait goes on.
      char drained[64];
      if (!interrupt_requested()) {
        while (::read(stop_pipe[0], drained, sizeof drained) > 0) {
        }
      }
      result = -1;
      errno = EINTR;
    }
  }
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return result;
}

}  // namespace

const bool system_category_holds_windows_codes = false;

bool is_short_of_descriptors(const std::error_code& error) {
  const bool errno_value = error.category() == std::generic_category() || error.category() == std::system_category();
  return errno_value && (error.value() == EMFILE || error.value() == ENFILE);
}

small_file read_small_file(const std::filesystem::path& name, std::size_t limit, links at_name) {
  small_file file;
  const auto fail = [&file](small_file_problem problem, int error = 0) {
    file.problem = problem;
    file.error = errno_code(error);
    file.text.clear();
    return file;
  };
  const int fd = open_regular(name, O_RDONLY, at_name == links::followed, file.problem, file.error);
  if (fd == -1) return file;
  const fd_owner owner(&fd);
  struct stat info {};
  if (::fstat(fd, &info) == -1) return fail(small_file_problem::cannot_read, errno);
  if (static_cast<unsigned long long>(info.st_size) > limit) return fail(small_file_problem::too_large);
  // Room for the file as fstat saw it and one byte more, grown while it keeps growing, up to one
  // byte more than the limit: a file that grew since fstat is still caught.
  file.text.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    const ssize_t count = ::read(fd, file.text.data() + got, file.text.size() - got);
    if (count == -1) return fail(small_file_problem::cannot_read, errno);
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
    if (got > limit) break;
    if (got == file.text.size()) file.text.resize(std::min(file.text.size() * 2, limit + 1));
  }
  if (got > limit) return fail(small_file_problem::too_large);
  file.text.resize(got);
  return file;
}

namespace {

write_result append(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_APPEND);
  if (fd == -1) return errno == ENOENT ? gone_result() : failure(write_step::open, errno);
  const fd_owner owner(&fd);
  return write_at_end(fd, bytes, flush);
}

}  // namespace

write_result write_file_durably(const std::filesystem::path& path, std::string_view bytes, write_mode mode) {
  if (mode != write_mode::append) return write_whole_file(path, bytes, mode == write_mode::replace);
  return append(path, bytes, true);
}

write_result append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  return append(path, bytes, false);
}

std::error_code sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return errno_code(errno);
  const fd_owner owner(&fd);
  return ::fsync(fd) == -1 ? errno_code(errno) : std::error_code();
}

std::error_code replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == -1) return errno_code(errno);
  if (const int error = sync_folder(to.parent_path())) return errno_code(error);
  return {};
}

void remove_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

stdio_file open_shared_for_reading(const std::filesystem::path& file) {
  return stdio_file(std::fopen(file.c_str(), "rb"));
}

opened_file open_untrusted_for_reading(const std::filesystem::path& name) {
  opened_file opened;
  const int fd = open_regular(name, O_RDONLY, false, opened.problem, opened.error);
  if (fd == -1) return opened;
  opened.file.reset(::fdopen(fd, "rb"));
  if (!opened.file) {
    opened.problem = small_file_problem::cannot_open;
    opened.error = errno_code(errno);
    ::close(fd);
  }
  return opened;
}

std::error_code seek_file(std::FILE* file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return errno_code(EOVERFLOW);
  if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return errno_code(errno);
  return {};
}

std::string serial_device_path(const std::string& configured) {
  return configured;
}

std::span<const int> supported_baud_rates() {
  return baud_rates;
}

void return_large_blocks_when_freed() {
  // A fixed threshold: glibc otherwise raises it after each large block is freed, and serves the
  // next large one from a heap it keeps.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

std::tm local_time_of(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  return local;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::uint64_t unpredictable_number() {
  std::uint64_t number = 0;
  while (::getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) {
  }
  return number;
}

void install_interrupt_handler() {
  if (stop_pipe[0] == -1 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe[0] = stop_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = handle_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read or sleep returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void block_stop_signals_in_this_thread() {
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

// Standard input is read here directly (not through std::cin, whose buffer poll cannot see), so
// that Ctrl+C ends a read whenever it comes.
bool read_line_or_interrupt(std::string& line) {
  static std::string unread;  // read past the last line given out
  for (;;) {
    if (const std::size_t end = unread.find('\n'); end != std::string::npos) {
      line.assign(unread, 0, end);
      unread.erase(0, end + 1);
      return true;
    }
    if (poll_or_interrupt(STDIN_FILENO, nullptr) == -1) {
      if (errno == EINTR && !interrupt_requested()) continue;
      return false;
    }
    char chunk[4096];
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count == -1 && errno == EINTR) continue;
    if (count <= 0) break;
    unread.append(chunk, static_cast<std::size_t>(count));
  }
  // The end of input (or a failed read): a last line without its newline still counts.
  if (unread.empty()) return false;
  line = std::move(unread);
  unread.clear();
  return true;
}

std::error_code wait_or_interrupt(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < deadline && !interrupt_requested();
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    if (poll_or_interrupt(-1, &timeout) == -1 && errno != EINTR) return errno_code(errno);
  }
  return {};
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void use_utf8_console() {}

std::optional<std::size_t> console_buffer_lines() {
  return std::nullopt;
}

bool is_terminal(std::FILE* stream) {
  return ::isatty(fileno(stream)) != 0;
}

std::error_code write_gathered(std::FILE* out, std::span<const std::string_view> parts) {
  if (std::fflush(out) != 0) return errno_code(errno);
  std::vector<iovec> pending;
  pending.reserve(parts.size());
  for (const std::string_view part : parts) pending.push_back({const_cast<char*>(part.data()), part.size()});
  std::size_t first = 0;
  while (first < pending.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pending.size() - first, IOV_MAX));
    ssize_t written = ::writev(fileno(out), &pending[first], count);
    if (written == -1) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    while (first < pending.size() && static_cast<std::size_t>(written) >= pending[first].iov_len) {
      written -= static_cast<ssize_t>(pending[first++].iov_len);
    }
    if (first < pending.size()) {
      pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + written;
      pending[first].iov_len -= static_cast<std::size_t>(written);
    }
  }
  return {};
}

// The shell is started and reaped by hand rather than through std::system, which would ignore
// SIGINT for the duration and so swallow a Ctrl+C pressed while the console is being cleared.
void run_console_clear() {
  std::fflush(stdout);
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char command[] = "clear";
  char* argv[] = {shell, option, command, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, shell, nullptr, nullptr, argv, environ) != 0) return;
  while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
}

void keep_own_window_open(std::string_view) {}

readiness wait_readable(int fd, bool, std::chrono::milliseconds timeout) {
  pollfd watched{fd, POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return readiness::idle;
  if (watched.revents & (POLLERR | POLLNVAL)) return readiness::gone;
  // A TCP peer that closed still reads as end of file, which the reader reports; a hung-up serial
  // line has nothing left to read.
  if ((watched.revents & POLLHUP) && !(watched.revents & POLLIN)) return readiness::gone;
  return readiness::readable;
}

std::optional<std::size_t> read_serial(int fd, std::span<std::uint8_t> buffer) {
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool send_all(int fd, bool socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t sent =
        socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

void reset_on_close(int fd) {
  linger abort_on_close{};
  abort_on_close.l_onoff = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

int bound_port(int fd) {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  return ntohs(bound.sin_port);
}

void close_socket(int fd) {
  ::close(fd);
}

void listen_alone(std::uintptr_t socket) {
  // An address left in TIME_WAIT by an earlier run is taken again; one that a program listens on is not.
  const int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

bool make_socket_nonblocking(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

socket_wait wait_for_socket(std::uintptr_t socket, bool for_writing, std::chrono::milliseconds timeout) {
  pollfd watched{static_cast<int>(socket), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  const int result = ::poll(&watched, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
  if (result == -1) return errno == EINTR ? socket_wait::timeout : socket_wait::failed;
  return result == 0 ? socket_wait::timeout : socket_wait::ready;
}

namespace {

socket_transfer transfer_of(ssize_t moved) {
  if (moved >= 0) return {static_cast<std::size_t>(moved), false, false};
  const bool would_block = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return {0, would_block, !would_block};
}

}  // namespace

socket_transfer receive_some(std::uintptr_t socket, char* buffer, std::size_t size) {
  return transfer_of(::recv(static_cast<int>(socket), buffer, size, 0));
}

socket_transfer send_some(std::uintptr_t socket, const char* bytes, std::size_t size) {
  return transfer_of(::send(static_cast<int>(socket), bytes, size, MSG_NOSIGNAL));
}

void shut_and_close_socket(std::uintptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

std::optional<bool> loopback_address(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}
