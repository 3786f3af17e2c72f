// The operator's entries in the dialogue. Ctrl+C only sets a flag (platform/) that each blocking
// step checks when it returns, throwing operator_interrupt, which the run driver catches once.
#pragma once

#include <string_view>

#include "platform/platform.h"

// Reads one line after `prompt` (no line break after it); its content is ignored.
// Throws std::runtime_error at the end of standard input, operator_interrupt on Ctrl+C.
void wait_for_enter(std::string_view prompt);

// Reads a decimal integer after `prompt`; blanks around it and a leading sign are allowed.
// Anything else gets a one-line hint and the prompt again. Throws as wait_for_enter does.
int read_integer(std::string_view prompt);
