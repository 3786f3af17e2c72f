// Any two registers: a finite current below 1e10 in magnitude, or a missing one; never NaN or inf.
#include <cmath>
#include <cstdint>

#include "device/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != 4) return 0;
  const auto register1 = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const auto register2 = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
  const std::optional<double> current = registers_to_float(register1, register2);
  if (current && !(std::isfinite(*current) && std::fabs(*current) < 1e10)) __builtin_trap();
  const bool low_first_plausible = [&] {
    const std::uint32_t pattern = register1 | (std::uint32_t{register2} << 16);
    float reading;
    __builtin_memcpy(&reading, &pattern, sizeof reading);
    return std::fabs(static_cast<double>(reading)) < 1e10;
  }();
  if (low_first_plausible && !current) __builtin_trap();
  return 0;
}
