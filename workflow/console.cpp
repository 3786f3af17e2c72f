#include "workflow/console.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "settings/settings.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace {

volatile std::sig_atomic_t stop_requested = 0;

// One line from standard input; false at its end (or a failed read).
bool read_input_line(std::string& line) {
  return static_cast<bool>(std::getline(std::cin, line));
}

#ifdef _WIN32
HANDLE stop_event = nullptr;

BOOL WINAPI handle_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stop_requested = 1;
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
#else
void handle_stop_signal(int) {
  stop_requested = 1;
}

// Ctrl+C makes the read fail with EINTR (no SA_RESTART), so it reads as the end of input here.
bool read_line_or_interrupt(std::string& line) {
  return read_input_line(line);
}
#endif

// Reads one line after the prompt; Ctrl+C wins over the end of input it may look like.
std::string read_line(std::string_view prompt) {
  fmt::print("{}", prompt);
  std::fflush(stdout);
  std::string line;
  const bool got_line = read_line_or_interrupt(line);
  throw_if_interrupted();
  if (!got_line) throw std::runtime_error("стандартный ввод закрыт, ответ не получен");
  return line;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal integer with blanks around it and an optional sign; false when the text is not one or
// does not fit in an int.
bool parse_integer_entry(std::string_view text, int& value) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

void install_interrupt_handler() {
#ifdef _WIN32
  stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(handle_console_event, TRUE);
  start_line_reader();
#else
  struct sigaction action {};
  action.sa_handler = handle_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read or sleep returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);  // a service manager's stop is the operator's Ctrl+C
#endif
}

bool interrupt_requested() {
  return stop_requested != 0;
}

void throw_if_interrupted() {
  if (interrupt_requested()) throw operator_interrupt{};
}

void wait_for_enter(std::string_view prompt) {
  read_line(prompt);
}

int read_integer(std::string_view prompt) {
  while (true) {
    int value = 0;
    if (parse_integer_entry(read_line(prompt), value)) return value;
    fmt::print("Введите целое число, например 1.\n");
  }
}

void wait_seconds(int seconds) {
  throw_if_interrupted();
  // What the cycle printed shows during the wait, also when the output goes to a file or a pipe.
  std::fflush(stdout);
  if (seconds < 0) {
    throw std::runtime_error(fmt::format("период опроса {} с меньше нуля, ожидание невозможно", seconds));
  }
#ifdef _WIN32
  // In chunks of a day: a whole period in milliseconds may not fit in a DWORD.
  constexpr long long day_ms = 24LL * 60 * 60 * 1000;
  for (long long remaining_ms = seconds * 1000LL; remaining_ms > 0 && !interrupt_requested(); remaining_ms -= day_ms) {
    if (WaitForSingleObject(stop_event, static_cast<DWORD>(std::min(remaining_ms, day_ms))) == WAIT_FAILED) {
      throw std::runtime_error("ожидание между циклами не удалось: " + describe_windows_error(GetLastError()));
    }
  }
#else
  timespec remaining{seconds, 0};
  while (nanosleep(&remaining, &remaining) == -1) {
    if (errno != EINTR) throw std::runtime_error("ожидание между циклами не удалось: " + describe_system_error(errno));
    throw_if_interrupted();
  }
#endif
  throw_if_interrupted();
}

#ifdef _WIN32
bool wait_for_process_or_interrupt(void* child) {
  const HANDLE events[] = {child, stop_event};
  return WaitForMultipleObjects(stop_event ? 2 : 1, events, FALSE, INFINITE) == WAIT_OBJECT_0;
}
#endif

void use_utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
#endif
}

bool output_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

void keep_own_window_open() {
#ifdef _WIN32
  // Alone in its console: started from Explorer, a shortcut or a drop, not from cmd or a script.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return;
  fmt::print("\nНажмите Enter, чтобы закрыть окно.");
  std::fflush(stdout);
  // The console itself rather than standard input, which may have been given from a file.
  HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  wchar_t line[256];
  DWORD got = 0;
  ReadConsoleW(console, line, 256, &got, nullptr);
  CloseHandle(console);
#endif
}
