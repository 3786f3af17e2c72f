// The operating-system seam on Windows.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <fmt/core.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <shellapi.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>

#include "platform/platform.h"

namespace {

HANDLE stop_event = nullptr;

std::error_code windows_code(DWORD error) {
  return {static_cast<int>(error), std::system_category()};
}

struct handle_closer {
  void operator()(void* handle) const {
    CloseHandle(handle);
  }
};
using handle_owner = std::unique_ptr<void, handle_closer>;

bool is_busy(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

write_result failure(write_step step, DWORD error) {
  write_result result;
  result.failed = step;
  result.error = windows_code(error);
  return result;
}

write_result busy_result() {
  write_result result;
  result.busy = true;
  return result;
}

// Writes `bytes` at the end of the open `file` in one write and, when `flush`, flushes them to
// stable storage; a write that fails part way is cut back to the size before it. Only an append can
// find the file busy.
write_result write_at_end(HANDLE file, std::string_view bytes, bool created, bool flush = true) {
  LARGE_INTEGER before{};
  if (!GetFileSizeEx(file, &before) || !SetFilePointerEx(file, before, nullptr, FILE_BEGIN)) {
    return failure(write_step::write, GetLastError());
  }
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (!wrote || written != bytes.size()) {
    const DWORD error = wrote ? ERROR_DISK_FULL : GetLastError();
    if (written == 0 && !created && is_busy(error)) return busy_result();
    if (written > 0 && !(SetFilePointerEx(file, before, nullptr, FILE_BEGIN) && SetEndOfFile(file))) {
      return failure(write_step::cut_back, error);
    }
    return failure(write_step::write, error);
  }
  if (flush && !FlushFileBuffers(file)) return failure(write_step::flush, GetLastError());
  return {};
}

// Opens `name` for reading, shared with writers and deletion, as a regular file on a disk: never a
// directory, a device or a pipe, and with `follow_links` false never through a link (a reparse
// point is opened itself and refused). The handle, or null with `problem` (and `error`) said.
HANDLE open_regular(const std::filesystem::path& name, bool follow_links, small_file_problem& problem,
                    std::error_code& error) {
  // A folder does not open as a file at all: said before it is tried.
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    problem = small_file_problem::directory;
    return nullptr;
  }
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    problem = missing ? small_file_problem::missing : small_file_problem::cannot_open;
    error = windows_code(code);
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  problem = !GetFileInformationByHandle(handle, &information) ? small_file_problem::cannot_read
            : information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? small_file_problem::link
            : information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY     ? small_file_problem::directory
            : GetFileType(handle) != FILE_TYPE_DISK                         ? small_file_problem::not_regular
                                                                            : small_file_problem::none;
  if (problem == small_file_problem::none) return handle;
  error = windows_code(problem == small_file_problem::cannot_read ? GetLastError() : 0);
  CloseHandle(handle);
  return nullptr;
}

BOOL WINAPI handle_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  request_interrupt();
  SetEvent(stop_event);
  return TRUE;
}

// Once Ctrl+C is handled, lines are read on a thread of their own and the main thread waits for
// a line or Ctrl+C, whichever comes first: a read from a pipe is not ended by Ctrl+C, and a
// console read that is ends before the handler (on yet another thread) has run.
struct line_reader {
  HANDLE wanted = nullptr;  // the main thread asks for a line
  HANDLE ready = nullptr;   // the reader has one, or found the end of input
  std::string line;
  bool got_line = false;
};
line_reader reader;  // lives until the process ends: its thread may still wait in a read then

bool read_input_line(std::string& line) {
  return static_cast<bool>(std::getline(std::cin, line));
}

DWORD WINAPI read_lines(void* context) {
  auto* lines = static_cast<line_reader*>(context);
  while (WaitForSingleObject(lines->wanted, INFINITE) == WAIT_OBJECT_0) {
    lines->got_line = read_input_line(lines->line);
    SetEvent(lines->ready);
  }
  return 0;
}

void start_line_reader() {
  reader.wanted = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  reader.ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(CreateThread(nullptr, 0, read_lines, &reader, 0, nullptr));
}

// Waits until the process `child` ends, or Ctrl+C once it is handled; true when it ended.
bool wait_for_process_or_interrupt(HANDLE child) {
  const HANDLE events[] = {child, stop_event};
  return WaitForMultipleObjects(stop_event ? 2 : 1, events, FALSE, INFINITE) == WAIT_OBJECT_0;
}

std::string to_utf8(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(size, 1)) - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

constexpr int baud_rates[] = {110,   300,   600,    1200,   2400,   4800,   9600,   14400,  19200,
                              38400, 57600, 115200, 230400, 250000, 460800, 500000, 921600, 1000000};

}  // namespace

const bool system_category_holds_windows_codes = true;

bool is_short_of_descriptors(const std::error_code& error) {
  if (error.category() == std::generic_category()) return error.value() == EMFILE || error.value() == ENFILE;
  return error.category() == std::system_category() &&
         (error.value() == ERROR_TOO_MANY_OPEN_FILES || error.value() == ERROR_NO_SYSTEM_RESOURCES);
}

small_file read_small_file(const std::filesystem::path& name, std::size_t limit, links at_name) {
  small_file file;
  const auto fail = [&file](small_file_problem problem, DWORD error = 0) {
    file.problem = problem;
    file.error = windows_code(error);
    file.text.clear();
    return file;
  };
  handle_owner handle(open_regular(name, at_name == links::followed, file.problem, file.error));
  if (!handle) return file;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle.get(), &size)) return fail(small_file_problem::cannot_read, GetLastError());
  if (static_cast<unsigned long long>(size.QuadPart) > limit) return fail(small_file_problem::too_large);
  file.text.assign(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!file.text.empty() &&
      !ReadFile(handle.get(), file.text.data(), static_cast<DWORD>(file.text.size()), &got, nullptr)) {
    return fail(small_file_problem::cannot_read, GetLastError());
  }
  file.text.resize(got);
  return file;
}

namespace {

// Opens `path` with `access` as `disposition` says, shared as `share` says, a link there opened
// itself rather than what it points to and refused; null with the result that says why.
HANDLE open_for_writing(const std::filesystem::path& path, DWORD access, DWORD disposition, write_result& refused,
                        DWORD share = FILE_SHARE_READ) {
  HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    refused = failure(write_step::open, GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const DWORD error = !GetFileInformationByHandle(file, &information) ? GetLastError()
                      : (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ERROR_CANT_RESOLVE_FILENAME
                                                                                      : ERROR_SUCCESS;
  if (error == ERROR_SUCCESS) return file;
  CloseHandle(file);
  refused = failure(write_step::open, error);
  return nullptr;
}

// Appends `bytes` to the file `path` as write_file_durably says, flushed to stable storage when `flush`.
// Unflushed, the file stays shared for writing: sync_file flushes it from another thread, and neither
// may find it busy.
write_result append(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  // Write access without append-only, so that a write that fails part way can be cut back.
  write_result refused;
  const DWORD share = flush ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE file = open_for_writing(path, GENERIC_WRITE, OPEN_EXISTING, refused, share);
  if (!file) {
    const DWORD error = static_cast<DWORD>(refused.error.value());
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return gone_result();
    if (is_busy(error)) return busy_result();
    return refused;
  }
  const handle_owner owner(file);
  return write_at_end(file, bytes, false, flush);
}

// Writes the whole of a new or replaced file as write_file_durably says.
write_result write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool replace) {
  for (int attempt = 1;; ++attempt) {
    const std::filesystem::path temporary = temporary_name_of(path);
    write_result result;
    HANDLE file = open_for_writing(temporary, GENERIC_WRITE | DELETE, CREATE_NEW, result);
    if (!file) return result;
    {
      const handle_owner owner(file);
      result = write_at_end(file, bytes, true);
      if (result.failed != write_step::none) {
        // Marked for deletion: the file goes when its handle closes.
        FILE_DISPOSITION_INFO remove{TRUE};
        SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
        return result;
      }
    }
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
      return {};
    }
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return name_taken_result();
    // The temporary file went before it took its name (the start of another logger in this folder
    // removes what a power cut left): it is written again.
    if (error != ERROR_FILE_NOT_FOUND || attempt == 3) return failure(write_step::open, error);
  }
}

}  // namespace

write_result write_file_durably(const std::filesystem::path& path, std::string_view bytes, write_mode mode) {
  if (mode == write_mode::append) return append(path, bytes, true);
  return write_whole_file(path, bytes, mode == write_mode::replace);
}

write_result append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  return append(path, bytes, false);
}

std::error_code sync_file(const std::filesystem::path& path) {
  // Flushing a file's buffers needs write access; shared with its writer, which shares it back.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return windows_code(GetLastError());
  const handle_owner owner(file);
  return FlushFileBuffers(file) ? std::error_code() : windows_code(GetLastError());
}

std::error_code replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return windows_code(GetLastError());
  }
  return {};
}

void remove_file(const std::filesystem::path& path) {
  DeleteFileW(path.c_str());
}

stdio_file open_shared_for_reading(const std::filesystem::path& file) {
  return stdio_file(_wfsopen(file.c_str(), L"rb", _SH_DENYNO));
}

opened_file open_untrusted_for_reading(const std::filesystem::path& name) {
  opened_file opened;
  HANDLE handle = open_regular(name, false, opened.problem, opened.error);
  if (!handle) return opened;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd == -1) {
    CloseHandle(handle);
    opened.problem = small_file_problem::cannot_open;
    opened.error = errno_code(errno);
    return opened;
  }
  opened.file.reset(_fdopen(fd, "rb"));
  if (!opened.file) {
    opened.problem = small_file_problem::cannot_open;
    opened.error = errno_code(errno);
    _close(fd);
  }
  return opened;
}

std::error_code seek_file(std::FILE* file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return errno_code(EOVERFLOW);
  if (_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) return errno_code(errno);
  return {};
}

std::string serial_device_path(const std::string& configured) {
  if (configured.size() > 4 && configured.rfind("COM", 0) == 0) return "\\\\.\\" + configured;
  return configured;
}

std::span<const int> supported_baud_rates() {
  return baud_rates;
}

// The Windows heap gives large blocks back to the system when they are freed.
void return_large_blocks_when_freed() {}

std::tm local_time_of(std::time_t moment) {
  std::tm local{};
  localtime_s(&local, &moment);
  return local;
}

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "localhost";
  return to_utf8(name);
}

std::uint64_t unpredictable_number() {
  std::uint64_t number = 0;
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&number), sizeof number, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return number;
}

void install_interrupt_handler() {
  stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(handle_console_event, TRUE);
  start_line_reader();
}

void block_stop_signals_in_this_thread() {}

bool read_line_or_interrupt(std::string& line) {
  if (!reader.wanted) return read_input_line(line);
  SetEvent(reader.wanted);
  const HANDLE events[] = {stop_event, reader.ready};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) return false;
  // A console read that Ctrl+C ended looks like the end of input: give the handler a moment.
  if (!reader.got_line) WaitForSingleObject(stop_event, 500);
  line = std::move(reader.line);
  return reader.got_line;
}

std::error_code wait_or_interrupt(std::chrono::milliseconds duration) {
  // In chunks of a day: a long wait in milliseconds may not fit in a DWORD.
  constexpr long long day_ms = 24LL * 60 * 60 * 1000;
  for (long long remaining_ms = duration.count(); remaining_ms > 0 && !interrupt_requested(); remaining_ms -= day_ms) {
    if (WaitForSingleObject(stop_event, static_cast<DWORD>(std::min(remaining_ms, day_ms))) == WAIT_FAILED) {
      return windows_code(GetLastError());
    }
  }
  return {};
}

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

void use_utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

// _isatty is true for NUL too; only a console has a console mode.
bool is_terminal(std::FILE* stream) {
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

std::optional<std::size_t> console_buffer_lines() {
  CONSOLE_SCREEN_BUFFER_INFO buffer{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &buffer)) return std::nullopt;
  return static_cast<std::size_t>(std::max<SHORT>(buffer.dwSize.Y, 1));
}

// fmt writes UTF-8 to a Windows console through the wide-character API, so Cyrillic shows.
std::error_code write_gathered(std::FILE* out, std::span<const std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  fmt::print(out, "{}", text);
  if (std::fflush(out) != 0) return {errno, std::generic_category()};
  return {};
}

// The shell is started as std::system would start it, but the wait for it also ends on Ctrl+C:
// a shell that the interrupt reached as well may never end (seen under Wine), and the operator's
// stop must not hang on it.
void run_console_clear() {
  std::fflush(stdout);
  const intptr_t shell = _spawnlp(_P_NOWAIT, "cmd.exe", "cmd.exe", "/c", "cls", nullptr);
  if (shell == -1) return;
  const auto process = reinterpret_cast<HANDLE>(shell);
  if (!wait_for_process_or_interrupt(process)) TerminateProcess(process, 1);
  CloseHandle(process);
}

void keep_own_window_open(std::string_view prompt) {
  // Alone in its console: started from Explorer, a shortcut or a drop, not from cmd or a script.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return;
  fmt::print("{}", prompt);
  std::fflush(stdout);
  // The console itself rather than standard input, which may have been given from a file.
  HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  wchar_t line[256];
  DWORD got = 0;
  ReadConsoleW(console, line, 256, &got, nullptr);
  CloseHandle(console);
}

readiness wait_readable(int fd, bool socket, std::chrono::milliseconds timeout) {
  if (!socket) return readiness::readable;
  WSAPOLLFD watched{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  if (WSAPoll(&watched, 1, static_cast<INT>(timeout.count())) <= 0) return readiness::idle;
  return (watched.revents & (POLLERR | POLLNVAL)) ? readiness::gone : readiness::readable;
}

std::optional<std::size_t> read_serial(int, std::span<std::uint8_t>) {
  return std::nullopt;
}

bool send_all(int fd, bool socket, std::span<const std::uint8_t> bytes) {
  if (!socket) return false;
  while (!bytes.empty()) {
    const int sent =
        ::send(static_cast<SOCKET>(fd), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

void reset_on_close(int fd) {
  linger abort_on_close{};
  abort_on_close.l_onoff = 1;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
               sizeof abort_on_close);
}

int bound_port(int fd) {
  sockaddr_in bound{};
  int size = sizeof bound;
  ::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&bound), &size);
  return ntohs(bound.sin_port);
}

void close_socket(int fd) {
  ::closesocket(static_cast<SOCKET>(fd));
}

void listen_alone(std::uintptr_t socket) {
  const BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

void ignore_broken_pipes() {}

bool make_socket_nonblocking(std::uintptr_t socket) {
  u_long yes = 1;
  return ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &yes) == 0;
}

socket_wait wait_for_socket(std::uintptr_t socket, bool for_writing, std::chrono::milliseconds timeout) {
  WSAPOLLFD watched{static_cast<SOCKET>(socket), static_cast<SHORT>(for_writing ? POLLWRNORM : POLLRDNORM), 0};
  const int result =
      WSAPoll(&watched, 1, static_cast<INT>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
  if (result == SOCKET_ERROR) return socket_wait::failed;
  return result == 0 ? socket_wait::timeout : socket_wait::ready;
}

namespace {

socket_transfer transfer_of(int moved) {
  if (moved != SOCKET_ERROR) return {static_cast<std::size_t>(moved), false, false};
  const bool would_block = WSAGetLastError() == WSAEWOULDBLOCK;
  return {0, would_block, !would_block};
}

// At most what one call of the system moves.
int chunk_of(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, 1 << 30));
}

}  // namespace

socket_transfer receive_some(std::uintptr_t socket, char* buffer, std::size_t size) {
  return transfer_of(::recv(static_cast<SOCKET>(socket), buffer, chunk_of(size), 0));
}

socket_transfer send_some(std::uintptr_t socket, const char* bytes, std::size_t size) {
  return transfer_of(::send(static_cast<SOCKET>(socket), bytes, chunk_of(size), 0));
}

void shut_and_close_socket(std::uintptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(socket));
}

std::optional<bool> loopback_address(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, loopback, 16) == 0) return true;
  return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
}
