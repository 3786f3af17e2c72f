/*
 * Judges loop currents and scales them to engineering values along two independent paths.
 * get_sensor_values calls scale_currents, which maps each current and throws on failure, and turns
 * the exception into a note. status_of looks at the unclamped current, so a channel can read as a
 * fault while its scaled value sits at a range end.
 */
#include "measure/measure.h"

#include <fmt/core.h>

#include <cmath>
#include <stdexcept>

double calculate_sensor_value(double current, double current_min, double current_max, double min_value,
                              double max_value) {
  if (current < current_min) current = current_min;
  if (current > current_max) current = current_max;
  // 12 mA on 4 to 20 mA and 0 to 100 gives 8 / 16 * 100 + 0 = 50. Equal current bounds give 0 / 0,
  // a NaN that scale_currents rejects.
  return (current - current_min) / (current_max - current_min) * (max_value - min_value) + min_value;
}

channel_status status_of(const std::optional<double>& current) {
  if (!current) return channel_status::none;
  // A sent 3.8 arrives as 3.79999995; compared as a double with 3.8 it would be judged under, not
  // ok.
  const float sent = static_cast<float>(*current);
  // The tests must stay in ascending order, since each relies on the lower bands having returned
  // already.
  if (sent <= failure_low) return channel_status::fault_low;
  if (sent < measurement_low) return channel_status::under;
  if (sent <= measurement_high) return channel_status::ok;
  if (sent < failure_high) return channel_status::over;
  return channel_status::fault_high;
}

channel_statuses statuses_of(const currents& measured) {
  return {status_of(measured[0]), status_of(measured[1]), status_of(measured[2])};
}

channel_values scale_currents(const sensors& section, const currents& measured) {
  // All three sensors are read before any value is computed.
  const std::array<sensor_range, 3>& ranges = use(section.ranges);
  channel_values values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Throwing drops the channels already scaled, which keeps a cycle at three values or none.
    if (!measured[i]) throw std::runtime_error(fmt::format("канал {}: ток не получен", i + 1));
    const sensor_range& r = ranges[i];
    values[i] = calculate_sensor_value(*measured[i], r.current_min, r.current_max, r.min_value, r.max_value);
    // Ranges near the limits of a double overflow the formula; no infinity or NaN is ever recorded.
    if (!std::isfinite(*values[i])) {
      throw std::runtime_error(
          fmt::format("канал {}: пересчёт дал не конечное число; проверьте диапазоны "
                      "{}/sensor{} в config.json",
                      i + 1, section.path, i + 1));
    }
  }
  return values;
}

scaled_values get_sensor_values(const currents& measured, const setting<sensors>& section) {
  try {
    // use stays inside the try so that unreadable settings also end up as a note.
    return {scale_currents(use(section), measured), {}};
  } catch (const std::exception& e) {
    return {{}, fmt::format("Ошибка при сборе данных: {}", e.what())};
  }
}
