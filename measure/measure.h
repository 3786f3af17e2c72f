// Current-loop scaling: the clamped straight-line map from a sensor's current range (mA) to its
// measuring range, with the ranges read afresh from config.json at every cycle.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "device/device.h"

// Three engineering values in channel order; a cycle has either three values or three missing.
using channel_values = std::array<std::optional<double>, 3>;

// Clamps `current` to [current_min, current_max] (lower bound first, both strict) and maps it
// linearly onto [min_value, max_value].
double calculate_sensor_value(double current, double current_min, double current_max, double min_value,
                              double max_value);

// Scales the three currents with the ranges of current_sensors/sensor1..3 from `config`.
// Throws on a missing or non-number key, a missing current, a zero current span or a result
// that is not finite.
channel_values scale_currents(const nlohmann::json& config, const currents& measured);

// Reads config.json and scales the three currents. On any failure prints
// "Ошибка при сборе данных: " with a description and gives three missing values.
channel_values get_sensor_values(const currents& measured);
