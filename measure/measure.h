// Current-loop scaling: the clamped straight-line map from a sensor's current range (mA) to its
// measuring range, with the ranges of the cycle's own reading of config.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/model.h"
#include "settings/settings.h"

// Clamps `current` to [current_min, current_max] (lower bound first, both strict) and maps it
// linearly onto [min_value, max_value].
double calculate_sensor_value(double current, double current_min, double current_max, double min_value,
                              double max_value);

// The NE43 bands, in mA, as the module's float32 values (float32 3.8 is 3.79999995, below the
// double 3.8): a measurement from the first to the second; a failure signal at or below the third
// and at or above the fourth; between them the signal is saturated.
inline constexpr float measurement_low = 3.8f;
inline constexpr float measurement_high = 20.5f;
inline constexpr float failure_low = 3.6f;
inline constexpr float failure_high = 21.0f;

// How a channel with `current` (a float32 the module sent) is judged, comparing it as that float32
// with the bands: ok (3.8 to 20.5 mA), under (above 3.6, below 3.8), over (above 20.5, below 21.0),
// fault_low (3.6 or less), fault_high (21.0 or more), none (no current).
channel_status status_of(const std::optional<double>& current);
channel_statuses statuses_of(const currents& measured);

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
