// Current-loop scaling: the clamped straight-line map from a sensor's current range (mA) to its
// measuring range, with the ranges read afresh from config.json at every cycle.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/model.h"

// Clamps `current` to [current_min, current_max] (lower bound first, both strict) and maps it
// linearly onto [min_value, max_value].
double calculate_sensor_value(double current, double current_min, double current_max, double min_value,
                              double max_value);

// Scales the three currents with the ranges of sensor1..3 of the section `sensors` of `config`.
// Throws on a missing or non-number key, a missing current, a zero current span or a result
// that is not finite.
channel_values scale_currents(const nlohmann::json& config, const currents& measured,
                              std::string_view sensors = "current_sensors");

// Checks that the section `sensors` of `config` holds the ranges of three sensors, as
// scale_currents looks them up; throws as it does.
void check_sensor_ranges(const nlohmann::json& config, std::string_view sensors);

// A cycle's scaled values, and the line to say when they could not be scaled.
struct scaled_values {
  channel_values values;
  std::string note;  // "Ошибка при сборе данных: " with the description, or empty
};

// Reads config.json and scales the three currents with the sensors of the module `unit` (its
// section in `modules` if it has one; without a unit, the top-level one). On any failure three
// missing values, and the note saying why.
scaled_values get_sensor_values(const currents& measured, std::optional<int> unit = std::nullopt);
