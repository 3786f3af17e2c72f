// Any bytes as config.json: every typed look-up gives a value or the clear failure, never a crash,
// and no failure text carries a control character from the file to the console.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "device/device.h"
#include "measure/measure.h"
#include "results/texts.h"
#include "settings/lookup.h"

namespace {

void check_printable(std::string_view message) {
  for (const char c : message) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would otherwise be
    // negative, count as below 0x20 and trap on Russian text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
  }
}

void check_message(std::string_view message) {
  // With position 0 rfind can match only at the very start, so a prefix found later in the text
  // does not pass.
  if (message.rfind("config.json: ", 0) != 0) __builtin_trap();
  check_printable(message);
}

// Runs the look-up at once and drops its value; only the text of a failure is checked. An
// exception not derived from std::runtime_error, such as nlohmann's own type_error, is not caught
// here and ends the run as a crash.
template <typename Lookup>
void try_lookup(Lookup lookup) {
  try {
    lookup();
  } catch (const std::runtime_error& e) {
    check_message(e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json config;
  try {
    config = parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error& e) {
    check_message(e.what());
    // Text that does not parse ends here, so parse_configuration below sees only input that
    // parse_config accepted.
    return 0;
  }
  for (const char* path :
       {"connection_settings/tcp_settings/ipv4_address", "connection_settings/rtu_settings/serial_port",
        "current_sensors/sensor1/value", "a/b/c/d"}) {
    try_lookup([&] { lookup_string(config, path); });
    try_lookup([&] { lookup_integer(config, path, 1, 65535); });
    try_lookup([&] { lookup_number(config, path); });
    try_lookup([&] { lookup_register_value(config, path); });
    try_lookup([&] { lookup_object(config, path); });
  }
  for (const char* path : {"connection_settings/tcp_settings/port", "holding_configuration/ch1_update_period_ms",
                           "current_sensors/sensor2/max_range", ""}) {
    try_lookup([&] { lookup_integer(config, path, 1, 65535); });
    try_lookup([&] { lookup_register_value(config, path); });
    try_lookup([&] { lookup_number(config, path); });
  }
  // The same document as the settings room's plain values: every part a value or its problem.
  const configuration read = parse_configuration(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const module& unit : {module{1, false, false}, module{2, true, true}}) {
    // Outside any try: an exception thrown here, unlike one from the parts used below, fails the
    // run.
    const module_settings own = settings_of(read, unit);
    try_lookup([&] { titles_of(use(use(own.sensor_section).names)); });
    try_lookup([&] {
      for (const setting<std::uint16_t>& value : use(own.holding)) use(value);
    });
    // Not through try_lookup: a failure here need not begin with "config.json: ", it only has to
    // be printable.
    try {
      scale_currents(use(own.sensor_section), {12.0, 4.0, 20.0});
    } catch (const std::runtime_error& e) {
      check_printable(e.what());
    }
  }
  try {
    check_module_settings(read, {{1, true, true}, {2, true, true}}, true);
  } catch (const std::runtime_error& e) {
    // "модуль 2: config.json: …" names the module before the file.
    if (std::string_view(e.what()).find("config.json: ") == std::string_view::npos) __builtin_trap();
    check_printable(e.what());
  }
  try_lookup([&] { use(read.mqtt); });
  // Both protocols are tried on each document, whichever connection it describes; a link that is
  // created is dropped at once.
  for (const protocol chosen : {protocol::tcp, protocol::rtu}) try_lookup([&] { create_link(read, chosen); });
  return 0;
}
