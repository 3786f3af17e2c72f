// Any bytes as config.json: every typed look-up gives a value or the clear failure, never a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "device/device.h"
#include "measure/measure.h"
#include "record/record.h"
#include "settings/settings.h"

namespace {

template <typename Lookup>
void try_lookup(Lookup lookup) {
  try {
    lookup();
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()).rfind("config.json: ", 0) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json config;
  try {
    config = parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const char* path :
       {"connection_settings/tcp_settings/ipv4_address", "connection_settings/rtu_settings/serial_port",
        "current_sensors/sensor1/value", "a/b/c/d"}) {
    try_lookup([&] { lookup_string(config, path); });
    try_lookup([&] { lookup_integer(config, path); });
    try_lookup([&] { lookup_number(config, path); });
    try_lookup([&] { lookup_register_value(config, path); });
    try_lookup([&] { lookup_object(config, path); });
  }
  for (const char* path : {"connection_settings/tcp_settings/port", "holding_configuration/ch1_update_period_ms",
                           "current_sensors/sensor2/max_range", ""}) {
    try_lookup([&] { lookup_integer(config, path); });
    try_lookup([&] { lookup_register_value(config, path); });
    try_lookup([&] { lookup_number(config, path); });
  }
  try_lookup([&] { read_column_titles(config); });
  try_lookup([&] { scale_currents(config, {12.0, 4.0, 20.0}); });
  for (const protocol chosen : {protocol::tcp, protocol::rtu}) {
    try {
      create_link(config, chosen);
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
