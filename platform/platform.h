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

// Writes `bytes` to `path` in one write and flushes them to stable storage before closing. An
// append never makes the file: one that is not there is `gone`. When appending, a write that fails part way is cut back
// so no partial record stays behind (`failed` is cut_back when even that fails); a symbolic link at `path` is refused,
// not followed. A new file is created exclusively (O_EXCL, CREATE_NEW), so a link planted at its name is never written
// through; once it is written, its folder is flushed too (on POSIX, as databases do), so that a power cut cannot lose
// the file itself. A new file that could not be written in full is removed again. Only an append can find the file
// busy.
write_result write_file_durably(const std::filesystem::path& path, std::string_view bytes, write_mode mode);

// Appends `bytes` to the file `path` as write_file_durably does (one write, cut back when it fails
// part way, never made anew, never through a link), but without waiting for stable storage: for a
// companion file whose last lines a power cut may lose.
write_result append_to_file(const std::filesystem::path& path, std::string_view bytes);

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
