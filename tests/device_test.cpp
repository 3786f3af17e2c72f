/*
 * Checks two steps that come before a measurement can be used: turning pairs of 16-bit registers
 * into floating-point currents, and turning connection settings into a link. The decoding tests
 * pass raw register words straight to the conversion functions and compare the numbers that come
 * back. The settings tests start from a configuration that is valid for both protocols, overwrite
 * a single key, send the result through the parser and create_link as text, and compare the
 * refusal with a table. The tests share no state, so they can run in any order.
 */
#include "device/device.h"

#include <gtest/gtest.h>

#include "results/texts.h"
#include "support.h"

namespace {

TEST(RegistersToFloat, PrefersLowWordFirstAndFallsBackOnImplausibleReadings) {
  // Reading A takes register2 as the high word and B takes register1. For {0x0000, 0x4148}, A is
  // 0x41480000, which is 12.5. B is used only when A is not finite or is too large: {0x0000,
  // 0x5100} makes A 2^35, so the result is B, 0x00005100, a subnormal near 2.9e-41. A tiny A is
  // still accepted, as the second row shows.
  const struct {
    std::uint16_t register1, register2;
    const char* current;  // number text, or nullptr for a missing current
  } cases[] = {
      {0x0000, 0x4148, "12.5"},
      {0x4148, 0x0000, "2.3418499935796343e-41"},  // subnormal reading A wins over B = 12.5
      {0x4148, 0x7FC0, "12.53118896484375"},       // A is NaN
      {0x0000, 0x5014, "9932111872.0"},            // just below 1e10
      {0x0000, 0x5100, "2.9057324956239407e-41"},  // A = 34359738368 is refused
      {0x0000, 0x7FC0, "4.582806497727882e-41"},   // A is the quiet NaN
      {0x0000, 0x7F80, "4.573838187556203e-41"},   // A is +infinity
      {0x7FC0, 0x7FC0, nullptr},                   // both NaN
  };
  for (const auto& c : cases) {
    const std::optional<double> current = registers_to_float(c.register1, c.register2);
    if (c.current) {
      // This has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(current.has_value()) << std::hex << c.register1 << " " << c.register2;
      EXPECT_EQ(format_number(*current), c.current);
    } else {
      EXPECT_FALSE(current.has_value());
    }
  }
}

TEST(RegistersToFloat, NeverPassesInfinityOrNaN) {
  // With the same word in both places, the two word orders give identical bits, so there is no
  // second reading to fall back on. Each word has all exponent bits set, so the value is not
  // finite.
  for (const std::uint16_t high : {0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7FFF}) {
    EXPECT_FALSE(registers_to_float(high, high).has_value()) << std::hex << high;
  }
}

TEST(DecodeCurrents, TakesChannelsFromConsecutiveRegisterPairs) {
  // Channel n uses registers 2n and 2n+1, low word first: 0x41480000 is 12.5, 0x40800000 is 4.0
  // and 0x41A00000 is 20.0. These values are exact in binary, so plain equality is enough.
  const currents decoded = decode_currents({0x0000, 0x4148, 0x0000, 0x4080, 0x0000, 0x41A0});
  EXPECT_EQ(decoded[0], 12.5);
  EXPECT_EQ(decoded[1], 4.0);
  EXPECT_EQ(decoded[2], 20.0);
}

}  // namespace

namespace {

// The message create_link refuses `setting` with, or "accepted".
std::string link_refusal(protocol chosen, std::string_view key, const nlohmann::json& setting) {
  nlohmann::json config = {{"connection_settings",
                            {{"tcp_settings", {{"ipv4_address", "192.168.0.10"}, {"port", 502}}},
                             {"rtu_settings", {{"serial_port", "COM3"}, {"baud_rate", 9600}}}}}};
  // Only the section of the chosen protocol is changed, so a refusal can come from no other
  // setting than this one.
  config["connection_settings"][chosen == protocol::tcp ? "tcp_settings" : "rtu_settings"][std::string(key)] = setting;
  testing::internal::CaptureStderr();
  // Parsing and creation share one lambda, so a refusal from either step is caught. Going through
  // dump() keeps the JSON type: 502.0 arrives as a floating-point number, not as 502.
  std::string outcome = failure_of([&] { create_link(parse_configuration(config.dump()), chosen); });
  if (outcome == "no failure") outcome = "accepted";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the Modbus client spoke up for " << setting;
  return outcome;
}

TEST(CreateLink, RefusesEverySettingItWouldOtherwiseTurnIntoAnother) {
  const std::string port_range =
      "config.json: connection_settings/tcp_settings/port: должно быть целым числом от 1 до 65535, указано ";
  const std::string address_form =
      "config.json: connection_settings/tcp_settings/ipv4_address: должно быть IPv4-адресом из четырёх чисел от 0 до "
      "255 через точку, без ведущих нулей, например \"192.168.0.10\", указано ";
  const std::string unsupported_rate = "config.json: connection_settings/rtu_settings/baud_rate: скорость ";
  const struct {
    protocol chosen;
    const char* key;
    nlohmann::json setting;
    std::string refusal;  // the start of the message, or "accepted"
  } cases[] = {
      {protocol::tcp, "port", 80556, port_range + "80556"},
      {protocol::tcp, "port", -50516, port_range + "-50516"},
      {protocol::tcp, "port", 0, port_range + "0"},
      {protocol::tcp, "port", 65536, port_range + "65536"},
      {protocol::tcp, "port", "502", port_range + "\"502\""},
      {protocol::tcp, "port", 502.0, port_range + "502.0"},
      {protocol::tcp, "port", 1, "accepted"},
      {protocol::tcp, "port", 65535, "accepted"},
      {protocol::tcp, "ipv4_address", "127.0.0.010", address_form + "\"127.0.0.010\""},
      {protocol::tcp, "ipv4_address", "192.168.000.010", address_form + "\"192.168.000.010\""},
      {protocol::tcp, "ipv4_address", "127.1", address_form + "\"127.1\""},
      {protocol::tcp, "ipv4_address", "1.2.3.4.5", address_form + "\"1.2.3.4.5\""},
      {protocol::tcp, "ipv4_address", "256.0.0.1", address_form + "\"256.0.0.1\""},
      {protocol::tcp, "ipv4_address", " 127.0.0.1", address_form + "\" 127.0.0.1\""},
      {protocol::tcp, "ipv4_address", "+1.2.3.4", address_form + "\"+1.2.3.4\""},
      {protocol::tcp, "ipv4_address", "1..2.3", address_form + "\"1..2.3\""},
      {protocol::tcp, "ipv4_address", "127.000.000.0001", address_form + "\"127.000.000.0001\""},
      {protocol::tcp, "ipv4_address", "localhost", address_form + "\"localhost\""},
      {protocol::tcp, "ipv4_address", "", address_form + "\"\""},
      {protocol::tcp, "ipv4_address", "0.0.0.0", "accepted"},
      {protocol::tcp, "ipv4_address", "255.255.255.255", "accepted"},
      {protocol::rtu, "baud_rate", 12345, unsupported_rate + "12345 бод не поддерживается; допустимо: 110, 300, 600"},
      {protocol::rtu, "baud_rate", -9600, unsupported_rate + "-9600 бод не поддерживается"},
      {protocol::rtu, "baud_rate", 1000000000, unsupported_rate + "1000000000 бод не поддерживается"},
      {protocol::rtu, "baud_rate", 0, unsupported_rate + "0 бод не поддерживается"},
      {protocol::rtu, "baud_rate", 2000000, unsupported_rate + "2000000 бод не поддерживается"},
      {protocol::rtu, "baud_rate", 9600.5,
       "config.json: connection_settings/rtu_settings/baud_rate: должно быть целым числом"},
      {protocol::rtu, "baud_rate", 115200, "accepted"},
      {protocol::rtu, "serial_port", "",
       "config.json: connection_settings/rtu_settings/serial_port: должно быть именем порта"},
      {protocol::rtu, "serial_port", 3,
       "config.json: connection_settings/rtu_settings/serial_port: должно быть текстом в кавычках, указано 3"},
  };
  for (const auto& c : cases) {
    const std::string outcome = link_refusal(c.chosen, c.key, c.setting);
    // Only the start is compared, so a row may leave out the tail of a long message, such as the
    // rest of the list of supported rates. substr stops at the end of a shorter outcome, which
    // then simply fails to match.
    EXPECT_EQ(outcome.substr(0, c.refusal.size()), c.refusal) << c.setting;
  }
}

}  // namespace
