// Current-loop scaling: the clamped straight-line map from a sensor's current range (mA) to its
// measuring range, with the ranges read afresh from config.json at every cycle.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "model/model.h"

// Clamps `current` to [current_min, current_max] (lower bound first, both strict) and maps it
// linearly onto [min_value, max_value].
double calculate_sensor_value(double current, double current_min, double current_max, double min_value,
                              double max_value);

// Scales the three currents with the ranges of current_sensors/sensor1..3 from `config`.
// Throws on a missing or non-number key, a missing current, a zero current span or a result
// that is not finite.
channel_values scale_currents(const nlohmann::json& config, const currents& measured);

// A cycle's scaled values, and the line to say when they could not be scaled.
struct scaled_values {
  channel_values values;
  std::string note;  // "Ошибка при сборе данных: " with the description, or empty
};

// Reads config.json and scales the three currents. On any failure three missing values, and the
// note saying why.
scaled_values get_sensor_values(const currents& measured);
