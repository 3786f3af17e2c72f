// Any bytes as what the network sends the node: an NCMD or DCMD payload, and a primary host's
// STATE message. A rebirth only for a payload that asks exactly that, else a reason to ignore it;
// never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mqtt/sparkplug.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const command_reading command = read_node_command(std::span<const std::uint8_t>(data, size));
  // A rebirth has no problem; a refusal always says why.
  if (command.rebirth != command.problem.empty()) __builtin_trap();
  read_host_state(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
