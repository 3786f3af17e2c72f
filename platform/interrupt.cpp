// The operator's stop, the same on every system: a flag that the system's handler (posix.cpp,
// windows.cpp) sets and every blocking step checks when it returns.
#include <csignal>

#include "platform/platform.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

void request_interrupt() {
  stop_requested = 1;
}

void withdraw_interrupt() {
  stop_requested = 0;
}

bool interrupt_requested() {
  return stop_requested != 0;
}

void throw_if_interrupted() {
  if (interrupt_requested()) throw operator_interrupt{};
}
