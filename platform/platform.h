// The operating system behind one seam: files, time, the console, the operator's interrupt and
// the wait. posix.cpp or windows.cpp is compiled, chosen by the build. Nothing here prints a word
// of its own or knows Russian: failures come back as codes (std::error_code in
// std::generic_category for errno values, std::system_category for Windows codes) for the caller
// to word.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// An errno value as a code.
inline std::error_code errno_code(int error) {
  return {error, std::generic_category()};
}

// Whether std::system_category holds Windows error codes (GetLastError) rather than errno values.
extern const bool system_category_holds_windows_codes;

// Whether `error` says that the process or the system has no file handle to spare (too many open
// files): a shortage that passes, never a reason to give up a file for good.
bool is_short_of_descriptors(const std::error_code& error);

// --- Files

enum class small_file_problem { none, missing, cannot_open, link, directory, not_regular, too_large, cannot_read };

// Whether a symbolic link at a file's name is followed (the operator's own config.json, a
// certificate named in it) or refused (what the logger reads back from a folder others may write).
enum class links { followed, refused };

struct small_file {
  std::string text;
  small_file_problem problem = small_file_problem::none;
  std::error_code error;  // for cannot_open and cannot_read
};

// Reads `name` whole when it is a regular file of at most `limit` bytes. Editors may hold it
// (shared for reading, writing and deletion); opening never blocks (a FIFO would), and a read
// that Ctrl+C interrupts fails with EINTR for the caller to tell apart. With links::refused a
// symbolic link at `name` is the problem `link`, never followed.
small_file read_small_file(const std::filesystem::path& name, std::size_t limit, links at_name = links::followed);

enum class write_mode {
  append,      // at the end of a file that exists, never made anew; never through a symbolic link
  create_new,  // a new file, never replacing anything of that name, a link or a file
  replace,     // the whole of a file, new or in the place of the one of that name (a link there is
               // replaced itself, never followed)
};
// The step of a durable write that failed.
enum class write_step { none, open, write, cut_back, flush, close, sync_folder };

struct write_result {
  bool busy = false;        // another program holds the file without write sharing (Windows); nothing was written
  bool name_taken = false;  // create_new: something of that name exists already; nothing was written
  write_step failed = write_step::none;
  std::error_code error;
  bool gone = false;  // append: no file of that name (deleted or moved away); nothing was written
};

inline write_result name_taken_result() {
  write_result result;
  result.name_taken = true;
  return result;
}

inline write_result gone_result() {
  write_result result;
  result.gone = true;
  return result;
}

// Writes `bytes` to `path` and flushes them to stable storage.
// An append is one write at the end of the file, which it never makes (one that is not there is
// `gone`); a write that fails part way is cut back so no partial record stays behind (`failed` is
// cut_back when even that fails); a symbolic link at `path` is refused, not followed. Only an append
// can find the file busy.
// A new or replaced file is written whole under a temporary name beside it (temporary_name_of) and
// flushed, then given its name in one step, and its folder flushed too (on POSIX, as databases do):
// after a power cut the name holds all of `bytes` (or, replaced, the file before), never a part
// and never nothing. A new file takes its name only where nothing has it, so a link planted there
// is never written through: else `name_taken`. What could not be written in full leaves nothing.
write_result write_file_durably(const std::filesystem::path& path, std::string_view bytes, write_mode mode);

// Appends `bytes` to the file `path` as write_file_durably does (one write, cut back when it fails
// part way, never made anew, never through a link), but without waiting for stable storage: for a
// companion file that sync_file makes durable when it must be.
write_result append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Flushes what was written to the file `path` to stable storage (never through a link); a code
// when that fails.
std::error_code sync_file(const std::filesystem::path& path);

// The temporary name beside `path` that a new or replaced file is written under before it takes
// its own: "." + its name + "." + 16 hexadecimal digits + ".new", a new one each time.
std::filesystem::path temporary_name_of(const std::filesystem::path& path);
// The file name that the temporary file name `name` stands for, or nullopt when it is not one.
std::optional<std::string> target_of_temporary(std::string_view name);

// Puts the file `from` in the place of `to` in one step (a file at `to` is replaced, a link there
// is replaced itself, never followed) and flushes the folder's entries to stable storage (on
// POSIX). A code when that fails.
std::error_code replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file `path` if it is there.
void remove_file(const std::filesystem::path& path);

struct file_closer {
  void operator()(std::FILE* file) const {
    std::fclose(file);
  }
};
using stdio_file = std::unique_ptr<std::FILE, file_closer>;

// Opens `file` for binary reading without locking it, while another program (the logger) may
// still be appending to it; null with errno set when it cannot be opened.
stdio_file open_shared_for_reading(const std::filesystem::path& file);

// A file opened for reading, or why it was not.
struct opened_file {
  stdio_file file;
  small_file_problem problem = small_file_problem::none;  // none, missing, cannot_open, link, directory, not_regular
  std::error_code error;                                  // for cannot_open
};
// Opens `name` as a file from a folder others may write: for binary reading shared with a writer
// that appends to it, never through a symbolic link and never blocking (a FIFO, a device): a
// regular file only.
opened_file open_untrusted_for_reading(const std::filesystem::path& name);
// Moves `file` to byte `offset` from its start, with 64-bit offsets on every system.
std::error_code seek_file(std::FILE* file, std::uint64_t offset);

// The name under which the serial port `configured` ("COM12", "/dev/ttyUSB0") is opened: on
// Windows ports above COM9 open only through the device namespace ("\\.\COM12").
std::string serial_device_path(const std::string& configured);
// The baud rates a serial port is really set to here through libmodbus, ascending; it silently
// uses 9600 for any other.
std::span<const int> supported_baud_rates();

// --- Memory

// Has memory of large blocks (a large message from the network, say) go back to the system as soon
// as it is freed, rather than stay with the process; called once at the start.
void return_large_blocks_when_freed();

// --- Time and chance

// The calendar fields of `moment` in local wall-clock time.
std::tm local_time_of(std::time_t moment);
// A number from the system's random source, for names another user cannot guess.
std::uint64_t unpredictable_number();
// This computer's name in the network (UTF-8), or "localhost" when it has none.
std::string host_name();

// --- The operator's interrupt

// Thrown when the operator pressed Ctrl+C; deliberately not a std::exception, so the places that
// report failures let it pass through to the run driver.
struct operator_interrupt {};

// From now on Ctrl+C (and SIGTERM on Linux, a service manager's stop) sets the stop flag instead
// of ending the program; blocking calls are not restarted.
void install_interrupt_handler();
// Sets the stop flag, as Ctrl+C does (async-signal-safe: the handlers call it).
void request_interrupt();
// Clears the stop flag again; for tests that stop a recording in the process itself.
void withdraw_interrupt();
bool interrupt_requested();
// Throws operator_interrupt when Ctrl+C was pressed.
void throw_if_interrupted();

// Keeps Ctrl+C and SIGTERM away from the calling thread (a helper thread's), so that they reach
// the main thread and end its waits; nothing to do on Windows.
void block_stop_signals_in_this_thread();

// Reads one line of standard input; false at its end, or when Ctrl+C ended the read (check
// interrupt_requested to tell them apart).
bool read_line_or_interrupt(std::string& line);

// Sleeps `duration` (0 or more), returning at once on Ctrl+C; a failure of the wait itself as a code.
std::error_code wait_or_interrupt(std::chrono::milliseconds duration);

// --- Sockets and serial devices, for the simulated module

enum class readiness { readable, idle, gone };

// Waits up to `timeout` for `fd` (a TCP socket when `socket`, else a serial device) to have bytes
// to read: `gone` when the peer hung up or the device vanished. A serial device that cannot be
// waited on here (Windows) counts as readable: the next receive blocks.
readiness wait_readable(int fd, bool socket, std::chrono::milliseconds timeout);
// Reads what the serial device `fd` holds into `buffer`; its count (0 when nothing), or nullopt
// where the system keeps the device to the Modbus library (Windows).
std::optional<std::size_t> read_serial(int fd, std::span<std::uint8_t> buffer);
// Sends all of `bytes` over `fd` (a TCP socket when `socket`, else a serial device); false once
// the peer is gone, or where a serial device cannot be written around the Modbus library.
bool send_all(int fd, bool socket, std::span<const std::uint8_t> bytes);
// Makes the next close of the TCP socket `fd` a reset (RST) rather than an orderly close.
void reset_on_close(int fd);
// The local port the socket `fd` is bound to.
int bound_port(int fd);
void close_socket(int fd);
// Has the listening socket `socket` (an int, or a Windows SOCKET) take its address alone: no other
// program may listen on it too, so that an address in use is refused, never shared.
void listen_alone(std::uintptr_t socket);
// Writes to a peer that is gone fail with an error instead of ending the process.
void ignore_broken_pipes();

// --- The page's connections (a socket as std::uintptr_t: a descriptor, or a Windows SOCKET)

// Makes the reads and writes of `socket` return at once where they would wait; false when it cannot.
bool make_socket_nonblocking(std::uintptr_t socket);
enum class socket_wait { ready, timeout, failed };
// Waits up to `timeout` until `socket` can be read (or, `for_writing`, written); `ready` also when
// the peer is gone, which the next receive or send says.
socket_wait wait_for_socket(std::uintptr_t socket, bool for_writing, std::chrono::milliseconds timeout);
// What one receive or send on a socket that does not wait did: the bytes moved, or that it would
// have had to wait, or that the connection failed. A receive of no bytes that neither would wait nor
// failed is the peer's orderly end.
struct socket_transfer {
  std::size_t bytes = 0;
  bool would_block = false;
  bool failed = false;
};
socket_transfer receive_some(std::uintptr_t socket, char* buffer, std::size_t size);
// Never raises a signal for a peer that is gone.
socket_transfer send_some(std::uintptr_t socket, const char* bytes, std::size_t size);
// Ends the connection of `socket` both ways and closes it.
void shut_and_close_socket(std::uintptr_t socket);

// What `text` is as an IP address without brackets or port ("127.0.0.2", "::1",
// "0:0:0:0:0:0:0:1"): nullopt when it is not one, else whether it is this computer's own
// (127.0.0.0/8, ::1, or IPv4 loopback written as IPv6).
std::optional<bool> loopback_address(const std::string& text);

// --- The console

// The command line after the program's name as UTF-8 (on Windows from the wide command line, so
// that a Cyrillic name arrives whole whatever the system's code page).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the Windows console read and show UTF-8 (elsewhere it does already).
void use_utf8_console();

// Whether `stream` is a terminal (on Windows a real console, not NUL or a file), where the screen
// may be cleared and progress drawn.
bool is_terminal(std::FILE* stream);

// How many lines the console of standard output keeps (on Windows its screen buffer's height);
// nullopt where that cannot be asked (a terminal's scrollback is its own business).
std::optional<std::size_t> console_buffer_lines();

// Writes `parts` to `out` one after another as one gathered write, after what `out` holds;
// a partial write (a full pipe) goes on where it stopped.
std::error_code write_gathered(std::FILE* out, std::span<const std::string_view> parts);

// Clears the console by running its shell's command ("clear", "cls"); the wait for the shell
// also ends on Ctrl+C, so the operator's stop never hangs on it.
void run_console_clear();

// In a console window of its own (Windows: started from Explorer, a shortcut or a drop, so the
// program is the only process attached to its console, which closes with it), shows `prompt`
// and waits for Enter on the console itself, so that the last messages stay readable. Started
// from cmd, PowerShell or a script, and on Linux, does nothing.
void keep_own_window_open(std::string_view prompt);
