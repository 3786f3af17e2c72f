// The link to the measuring module over libmodbus: creating it from the configuration, the
// requests the program makes (Write Single Register, Read Input Registers 0..5), and the decoding
// of the module's two-register float32 currents. Failed requests throw std::runtime_error worded
// through modbus_category, the Russian descriptions of libmodbus's codes.
#pragma once

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "model/model.h"
#include "settings/settings.h"

enum class protocol { rtu, tcp };

// A request that failed because the link itself is gone (the connection dropped, the serial port
// vanished), not because one module did not answer: every module on the line is out of reach.
struct link_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Closes and frees a libmodbus context; the link is owned only through modbus_link.
struct link_closer {
  void operator()(modbus_t* link) const;
};
using modbus_link = std::unique_ptr<modbus_t, link_closer>;

// The codes libmodbus leaves in errno (system ones and its own EMB… codes); message() is Russian.
const std::error_category& modbus_category();

// Creates (does not open) the link of `chosen` from the connection settings: TCP to the address
// and port, RTU on the serial port at the baud rate with 8 data bits, no parity, 1 stop bit.
// Throws settings_error when those settings could not be read, std::runtime_error when libmodbus
// refuses them.
modbus_link create_link(const configuration& config, protocol chosen);

// Opens the serial device or connects over TCP; throws std::runtime_error saying why it failed
// ("соединение отвергнуто", "нет такого устройства"). A connect that Ctrl+C interrupted fails too:
// the caller tells it apart with interrupt_requested.
void open_link(modbus_t* link);

// The module's holding registers 0..5 take holding_configuration's six values in their order
// (update periods of channels 1..3, then averaging ranges); register 6 its own unit id.
inline constexpr int unit_id_register = 6;

// Writes one holding register of unit `unit_id`; throws when the unit id cannot be carried or the write fails.
void write_holding_register(modbus_t* link, int unit_id, int address, std::uint16_t value);

// Reads input registers 0..5 of unit `unit_id` in one request, waiting for the reply up to
// `patience` when given (else the client's default, 0.5 s); throws on any failure or a short reply,
// link_error when the link itself is gone. After a reply that did not come in time or was not this
// request's, it first waits as long again and throws away what the line holds, so that a late
// reply is never taken for the next request's.
input_registers read_input_registers(modbus_t* link, int unit_id,
                                     std::optional<std::chrono::milliseconds> patience = std::nullopt);

// Said for each pair of registers that cannot be decoded (in English, as the module's makers wrote it).
inline constexpr std::string_view invalid_pair_message = "Both float interpretations seem invalid";

// Joins two registers into one float32 current: low-order word first unless that reading is
// implausible (|x| >= 1e10, NaN or infinite), then high-order word first. When both are
// implausible, a missing value (for which the caller says invalid_pair_message).
std::optional<double> registers_to_float(std::uint16_t register1, std::uint16_t register2);

// Decodes channels 1..3 from register pairs (0,1), (2,3), (4,5).
currents decode_currents(const input_registers& registers);
