#include "device/device.h"

#include <fmt/core.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>

#include "settings/settings.h"

namespace {

// Describes the last libmodbus failure. A time-out gets our own words: its errno text is
// "Unknown error" on some C runtimes.
std::string describe_modbus_error(int error) {
  if (error == ETIMEDOUT) return "no reply from the module (time-out)";
  return modbus_strerror(error);
}

[[noreturn]] void fail_request(std::string_view what) {
  const int error = errno;
  throw std::runtime_error(fmt::format("{}: {}", what, describe_modbus_error(error)));
}

// Makes `unit_id` the address of the next request. The unit field is one byte, and libmodbus
// refuses some ids within it too; the request is never sent after a refusal.
void select_unit(modbus_t* link, int unit_id) {
  if (unit_id < 0 || unit_id > 255) {
    throw std::runtime_error(fmt::format("Modbus ID {} cannot be sent (one byte, 0..255)", unit_id));
  }
  if (modbus_set_slave(link, unit_id) == -1) {
    throw std::runtime_error(fmt::format("Modbus ID {} is refused by the Modbus client", unit_id));
  }
}

// On Windows serial ports above COM9 open only through the device namespace.
std::string serial_device_name(const std::string& configured) {
#ifdef _WIN32
  if (configured.size() > 4 && configured.rfind("COM", 0) == 0) return "\\\\.\\" + configured;
#endif
  return configured;
}

modbus_link create_tcp_link(const nlohmann::json& config) {
  const std::string address = lookup_string(config, "connection_settings/tcp_settings/ipv4_address");
  const int port = lookup_integer(config, "connection_settings/tcp_settings/port");
  modbus_link link(modbus_new_tcp(address.c_str(), port));
  if (!link) {
    throw std::runtime_error(
        fmt::format("connection_settings/tcp_settings/ipv4_address: \"{}\" is not a usable IPv4 address", address));
  }
  return link;
}

modbus_link create_rtu_link(const nlohmann::json& config) {
  const std::string device = lookup_string(config, "connection_settings/rtu_settings/serial_port");
  const int baud = lookup_integer(config, "connection_settings/rtu_settings/baud_rate");
  modbus_link link(modbus_new_rtu(serial_device_name(device).c_str(), baud, 'N', 8, 1));
  if (!link) {
    throw std::runtime_error(
        fmt::format("connection_settings/rtu_settings: serial port \"{}\" at {} baud "
                    "is refused by the Modbus client",
                    device, baud));
  }
  return link;
}

double widen_float32(std::uint32_t pattern) {
  return static_cast<double>(std::bit_cast<float>(pattern));
}

bool plausible_current(double reading) {
  return std::fabs(reading) < 1e10;  // false for NaN and both infinities too
}

}  // namespace

void link_closer::operator()(modbus_t* link) const {
  modbus_close(link);
  modbus_free(link);
}

modbus_link create_link(const nlohmann::json& config, protocol chosen) {
  lookup_object(config, "connection_settings");
  return chosen == protocol::tcp ? create_tcp_link(config) : create_rtu_link(config);
}

bool open_link(modbus_t* link) {
  return modbus_connect(link) == 0;
}

void write_holding_register(modbus_t* link, int unit_id, int address, std::uint16_t value) {
  select_unit(link, unit_id);
  if (modbus_write_register(link, address, value) == -1) {
    fail_request(fmt::format("writing {} to holding register {}", value, address));
  }
}

input_registers read_input_registers(modbus_t* link, int unit_id) {
  select_unit(link, unit_id);
  input_registers registers{};
  const int count = modbus_read_input_registers(link, 0, static_cast<int>(registers.size()), registers.data());
  if (count == -1) fail_request("reading input registers 0..5");
  if (count != static_cast<int>(registers.size())) {
    throw std::runtime_error(fmt::format("reading input registers 0..5: {} registers instead of 6", count));
  }
  return registers;
}

std::optional<double> registers_to_float(std::uint16_t register1, std::uint16_t register2) {
  const double low_word_first = widen_float32(register1 | (std::uint32_t{register2} << 16));
  const double high_word_first = widen_float32((std::uint32_t{register1} << 16) | register2);
  if (plausible_current(low_word_first)) return low_word_first;
  if (plausible_current(high_word_first)) return high_word_first;
  fmt::print("Both float interpretations seem invalid\n");
  return std::nullopt;
}

currents decode_currents(const input_registers& registers) {
  currents decoded;
  for (std::size_t channel = 0; channel < decoded.size(); ++channel) {
    decoded[channel] = registers_to_float(registers[2 * channel], registers[2 * channel + 1]);
  }
  return decoded;
}
