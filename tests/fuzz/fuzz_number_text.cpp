// Any bit pattern: the number text reads back to the same double and follows the layout rules.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "results/texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != sizeof(double)) return 0;
  double value = 0;
  std::memcpy(&value, data, sizeof value);
  const std::string text = format_number(value);
  // NaN has many bit patterns but one text, so the bit comparison below cannot apply to it.
  if (std::isnan(value)) {
    if (text != "nan") __builtin_trap();
    return 0;
  }
  const double back = std::strtod(text.c_str(), nullptr);
  // Compares bits, not values: == would let -0.0 come back as 0.0.
  if (std::memcmp(&back, &value, sizeof value) != 0) __builtin_trap();
  if (std::isinf(value)) return 0;

  const double magnitude = std::fabs(value);
  // The bounds differ: 0.0001 is still written out, while 1e16 already takes an exponent.
  const bool positional = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  const std::size_t e = text.find('e');
  if (positional != (e == std::string::npos)) __builtin_trap();
  if (positional && (text.find('.') == std::string::npos || text.back() == '.')) __builtin_trap();
  if (!positional && (text[e + 1] != '+' && text[e + 1] != '-')) __builtin_trap();
  // At least two exponent digits: "1e+16" has size 5 and e at 1, leaving 5 - 1 - 2 = 2.
  if (!positional && text.size() - e - 2 < 2) __builtin_trap();
  return 0;
}
