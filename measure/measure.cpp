#include "measure/measure.h"

#include <fmt/core.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "settings/settings.h"

namespace {

struct sensor_range {
  double current_min;
  double current_max;
  double min_value;
  double max_value;
};

sensor_range lookup_sensor_range(const nlohmann::json& config, std::string_view sensors, int channel) {
  const std::string sensor = fmt::format("{}/sensor{}", sensors, channel);
  const auto number = [&](std::string_view key) { return lookup_number(config, sensor + "/" + std::string(key)); };
  const sensor_range range{number("min_current_ma"), number("max_current_ma"), number("min_range"),
                           number("max_range")};
  if (range.current_max == range.current_min) {
    fail_setting(sensor, "min_current_ma равно max_current_ma, диапазон тока нулевой");
  }
  return range;
}

}  // namespace

double calculate_sensor_value(double current, double current_min, double current_max, double min_value,
                              double max_value) {
  if (current < current_min) current = current_min;
  if (current > current_max) current = current_max;
  return (current - current_min) / (current_max - current_min) * (max_value - min_value) + min_value;
}

void check_sensor_ranges(const nlohmann::json& config, std::string_view sensors) {
  for (int channel = 1; channel <= 3; ++channel) lookup_sensor_range(config, sensors, channel);
}

channel_values scale_currents(const nlohmann::json& config, const currents& measured, std::string_view sensors) {
  // All three sensors are looked up before any value is computed.
  std::array<sensor_range, 3> ranges;
  for (int channel = 1; channel <= 3; ++channel) ranges[channel - 1] = lookup_sensor_range(config, sensors, channel);

  channel_values values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!measured[i]) throw std::runtime_error(fmt::format("канал {}: ток не получен", i + 1));
    const sensor_range& r = ranges[i];
    values[i] = calculate_sensor_value(*measured[i], r.current_min, r.current_max, r.min_value, r.max_value);
    // Ranges near the limits of a double overflow the formula; no infinity or NaN is ever recorded.
    if (!std::isfinite(*values[i])) {
      throw std::runtime_error(
          fmt::format("канал {}: пересчёт дал не конечное число; проверьте диапазоны "
                      "{}/sensor{} в config.json",
                      i + 1, sensors, i + 1));
    }
  }
  return values;
}

scaled_values get_sensor_values(const currents& measured, std::optional<int> unit) {
  try {
    const nlohmann::json config = read_config();
    return {scale_currents(config, measured, section_path(config, unit, "current_sensors")), {}};
  } catch (const std::exception& e) {
    return {{}, fmt::format("Ошибка при сборе данных: {}", e.what())};
  }
}
