#include "device/device.h"

#include <gtest/gtest.h>

#include "record/record.h"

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

}  // namespace
