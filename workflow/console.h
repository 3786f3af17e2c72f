// The console operations the dialogue, the recording loop and kalmeno-report share: line and
// integer entry, the wait between cycles, the operator's Ctrl+C, which only sets a flag that each
// blocking step checks when it returns (throwing operator_interrupt, caught once by the run
// driver), and the console window on Windows.
#pragma once

#include <string_view>

// Thrown when the operator pressed Ctrl+C; deliberately not a std::exception, so the places that
// report failures let it pass through to the run driver.
struct operator_interrupt {};

// From now on Ctrl+C (and on Linux SIGTERM) sets the stop flag instead of ending the program;
// blocking calls are not restarted.
void install_interrupt_handler();
bool interrupt_requested();
// Throws operator_interrupt when Ctrl+C was pressed.
void throw_if_interrupted();

// Reads one line after `prompt` (no line break after it); its content is ignored.
// Throws std::runtime_error at the end of standard input, operator_interrupt on Ctrl+C.
void wait_for_enter(std::string_view prompt);

// Reads a decimal integer after `prompt`; blanks around it and a leading sign are allowed.
// Anything else gets a one-line hint and the prompt again. Throws as wait_for_enter does.
int read_integer(std::string_view prompt);

// Sleeps `seconds` whole seconds, waking at once on Ctrl+C (throws operator_interrupt).
// Throws std::runtime_error for a negative period.
void wait_seconds(int seconds);

#ifdef _WIN32
// Waits until the process `child` (a HANDLE) ends, or Ctrl+C once it is handled; true when it ended.
bool wait_for_process_or_interrupt(void* child);
#endif

// Makes the Windows console read and show UTF-8 (elsewhere it does already).
void use_utf8_console();

// Whether standard output is a terminal (a console window), where progress may be drawn.
bool output_is_terminal();

// In a console window of its own (Windows: started from Explorer, a shortcut or a drop, so the
// program is the only process attached to its console, which closes with it), asks for Enter
// ("Нажмите Enter, чтобы закрыть окно.") so that the last messages stay readable. Started from
// cmd, PowerShell or a script, and on Linux, does nothing.
void keep_own_window_open();
