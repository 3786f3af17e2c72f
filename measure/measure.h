// Current-loop scaling: the clamped straight-line map from a sensor's current range (mA) to its
// measuring range, with the ranges of the cycle's own reading of config.json.
#pragma once

#include <string>

#include "model/model.h"
#include "settings/settings.h"

// Clamps `current` to [current_min, current_max] (lower bound first, both strict) and maps it
// linearly onto [min_value, max_value].
double calculate_sensor_value(double current, double current_min, double current_max, double min_value,
                              double max_value);

// Scales the three currents with the ranges of the three sensors of `section`. Throws when the
// ranges could not be read (their settings problem), a current is missing, or a result is not
// finite.
channel_values scale_currents(const sensors& section, const currents& measured);

// A cycle's scaled values, and the line to say when they could not be scaled.
struct scaled_values {
  channel_values values;
  std::string note;  // "Ошибка при сборе данных: " with the description, or empty
};

// Scales the three currents with `section`, this cycle's sensors (or why there are none: a
// config.json that could not be read). On any failure three missing values, and the note saying why.
scaled_values get_sensor_values(const currents& measured, const setting<sensors>& section);
