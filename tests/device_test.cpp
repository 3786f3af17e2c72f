#include <gtest/gtest.h>

#include "device/device.h"
#include "record/record.h"
#include "support.h"

namespace {

TEST(RegistersToFloat, PrefersLowWordFirstAndFallsBackOnImplausibleReadings) {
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
    testing::internal::CaptureStdout();
    const std::optional<double> current = registers_to_float(c.register1, c.register2);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.current) {
      ASSERT_TRUE(current.has_value()) << std::hex << c.register1 << " " << c.register2;
      EXPECT_EQ(format_number(*current), c.current);
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_FALSE(current.has_value());
      EXPECT_EQ(printed, "Both float interpretations seem invalid\n");
    }
  }
}

TEST(RegistersToFloat, NeverPassesInfinityOrNaN) {
  for (const std::uint16_t high : {0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7FFF}) {
    testing::internal::CaptureStdout();
    const auto current = registers_to_float(high, high);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(current.has_value()) << std::hex << high;
  }
}

TEST(DecodeCurrents, TakesChannelsFromConsecutiveRegisterPairs) {
  const currents decoded = decode_currents({0x0000, 0x4148, 0x0000, 0x4080, 0x0000, 0x41A0});
  EXPECT_EQ(decoded[0], 12.5);
  EXPECT_EQ(decoded[1], 4.0);
  EXPECT_EQ(decoded[2], 20.0);
}

// The link against the simulated module over TCP.
struct DeviceLink : testing::Test {
  temp_dir dir = make_temp_dir();
  simulator sim = start_simulator(*dir, {"--regs", "0,16712,0,16512,0,16800"});
  modbus_link link = create_link(make_config(sim.port), protocol::tcp);
};

TEST_F(DeviceLink, ReadsSixInputRegisters) {
  ASSERT_TRUE(open_link(link.get()));
  const input_registers expected{0, 16712, 0, 16512, 0, 16800};
  EXPECT_EQ(read_input_registers(link.get(), 1), expected);
}

TEST_F(DeviceLink, WritesAHoldingRegisterThatTheModuleReceives) {
  ASSERT_TRUE(open_link(link.get()));
  write_holding_register(link.get(), 1, 4, 1234);
  EXPECT_TRUE(wait_for_text(sim.server->output, "holding register 4 <- 1234", 2s));
}

TEST_F(DeviceLink, UnitIdsTheClientCannotCarryFailTheRequestWithoutSendingIt) {
  ASSERT_TRUE(open_link(link.get()));
  for (const int unit_id : {300, -1, 248}) {
    EXPECT_THROW(write_holding_register(link.get(), unit_id, 0, 1), std::runtime_error) << unit_id;
    EXPECT_THROW(read_input_registers(link.get(), unit_id), std::runtime_error) << unit_id;
  }
  EXPECT_EQ(read_file(sim.server->output).find("holding register"), std::string::npos);
  EXPECT_EQ(read_input_registers(link.get(), 1)[1], 16712);  // the link still works afterwards
}

TEST_F(DeviceLink, AReadFromAnotherUnitTimesOutWithADescription) {
  ASSERT_TRUE(open_link(link.get()));
  try {
    read_input_registers(link.get(), 7);
    FAIL() << "a read from a unit that does not answer succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reading input registers 0..5: no reply from the module (time-out)");
  }
}

TEST(DeviceLinkFaults, AnExceptionReplyFailsTheRead) {
  const temp_dir dir = make_temp_dir();
  const simulator sim = start_simulator(*dir, {"--fault", "exception"});
  const modbus_link link = create_link(make_config(sim.port), protocol::tcp);
  ASSERT_TRUE(open_link(link.get()));
  try {
    read_input_registers(link.get(), 1);
    FAIL() << "an exception reply was taken as registers";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reading input registers 0..5: Slave device or server failure");
  }
}

TEST(DeviceLinkFaults, CreatingNeedsOnlyTheChosenProtocolsSettings) {
  nlohmann::json config = make_config(1502);
  config["connection_settings"].erase("tcp_settings");
  EXPECT_NO_THROW(create_link(config, protocol::rtu));
  EXPECT_THROW(create_link(config, protocol::tcp), std::runtime_error);
  config.erase("connection_settings");
  EXPECT_THROW(create_link(config, protocol::rtu), std::runtime_error);
}

}  // namespace
