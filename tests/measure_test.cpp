/*
 * Checks how measured currents in mA become channel values. calculate_sensor_value does the
 * arithmetic for one channel, scale_currents applies it to three channels with the sensors read
 * from a configuration and fails as a whole, and get_sensor_values turns such a failure into
 * missing values with a note. The last test covers the separate judgement of a current by status
 * bands. Error texts are compared in full, so rewording a message means changing it here too.
 */
#include "measure/measure.h"

#include <gtest/gtest.h>

#include <cmath>

#include "results/texts.h"
#include "settings/lookup.h"
#include "support.h"

namespace {

// A current of 5 in 4..20 mapped to -40..60 gives 1/16 of 100, less 40: -33.75. A current of 3 is
// first raised to 4 and so gives the minimum. In the inverted range the clamp ends at current_max,
// which maps to the top of the range.
TEST(CalculateSensorValue, ClampsThenMapsInDoublePrecision) {
  const struct {
    double current, current_min, current_max, min_value, max_value;
    const char* value;
  } cases[] = {
      {12.0, 4, 20, 0, 100, "50.0"},
      {3.0, 4, 20, 0, 100, "0.0"},
      {25.0, 4, 20, 0, 100, "100.0"},
      {12.3, 4, 20, 0, 100, "51.87500000000001"},
      {4.0, 4, 20, 0, 100, "0.0"},
      {5.0, 4, 20, -40, 60, "-33.75"},
      {3.0, 20, 4, 0, 100, "100.0"},  // inverted current range: every current ends at max_range
      {12.0, 20, 4, 0.2, 0.9, "0.8999999999999999"},
  };
  for (const auto& c : cases) {
    // Comparing the formatted text pins the rounding of the double arithmetic: 51.87500000000001
    // and 0.8999999999999999 are expected as they are, so an algebraically equal formula may fail
    // here.
    EXPECT_EQ(format_number(calculate_sensor_value(c.current, c.current_min, c.current_max, c.min_value, c.max_value)),
              c.value)
        << c.current << " in " << c.current_min << ".." << c.current_max;
  }
}

// The top-level sensors of `config`.
sensors sensors_in(const nlohmann::json& config) {
  // The JSON is dumped to text and parsed again because parse_configuration takes text.
  return use(settings_of(parse_configuration(config.dump()), {1, false, false}).sensor_section);
}

nlohmann::json sensors_config() {
  // The limits are written as integers, decimals and with an exponent, so each of these JSON
  // notations must be accepted as a number.
  return parse_config(R"({"current_sensors": {
    "sensor1": {"min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 100},
    "sensor2": {"min_current_ma": 4.0, "max_current_ma": 20.0, "min_range": -40, "max_range": 60},
    "sensor3": {"min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 1e1}}})");
}

TEST(ScaleCurrents, MapsEachChannelWithItsOwnSensor) {
  // The three ranges differ, so a channel scaled with another's sensor would show: 12 mA is half
  // of 0..100, 5 mA is 1/16 of -40..60, and 20 mA is the top of 0..10.
  const channel_values values = scale_currents(sensors_in(sensors_config()), {12.0, 5.0, 20.0});
  EXPECT_EQ(values[0], 50.0);
  EXPECT_EQ(values[1], -33.75);
  EXPECT_EQ(values[2], 10.0);
}

TEST(ScaleCurrents, FailsTheWholeCycleWithADescription) {
  const auto zero_span = [] {
    nlohmann::json c = sensors_config();
    // Both ends of the current range are now 4, which would make the span a zero divisor.
    c["current_sensors"]["sensor2"]["max_current_ma"] = 4;
    return c;
  };
  const auto string_range = [] {
    nlohmann::json c = sensors_config();
    c["current_sensors"]["sensor1"]["min_range"] = "0";
    return c;
  };
  const auto no_sensor3 = [] {
    nlohmann::json c = sensors_config();
    // With the whole section gone, the message names the first key looked up in it,
    // min_current_ma, not the section.
    c["current_sensors"].erase("sensor3");
    return c;
  };
  const auto overflowing_range = [] {
    nlohmann::json c = sensors_config();
    // The span would be 2e308, above the largest double of about 1.8e308, although each limit is
    // finite by itself.
    c["current_sensors"]["sensor1"]["min_range"] = -1e308;
    c["current_sensors"]["sensor1"]["max_range"] = 1e308;
    return c;
  };
  const struct {
    nlohmann::json config;
    currents measured;
    std::string message;
  } cases[] = {
      // max_range - min_range overflows to infinity: never recorded as a value
      {overflowing_range(),
       {12.0, 12.0, 12.0},
       "канал 1: пересчёт дал не конечное число; проверьте диапазоны current_sensors/sensor1 в config.json"},
      {zero_span(),
       {12.0, 12.0, 12.0},
       "config.json: current_sensors/sensor2: min_current_ma равно max_current_ma, диапазон тока нулевой"},
      {string_range(),
       {12.0, 12.0, 12.0},
       "config.json: current_sensors/sensor1/min_range: должно быть числом, указано \"0\""},
      // sensor3 is looked up before channel 1 is computed, and so is channel 3's missing current
      {no_sensor3(),
       {12.0, std::nullopt, 12.0},
       "config.json: current_sensors/sensor3/min_current_ma: нет такого ключа"},
      {sensors_config(), {12.0, 12.0, std::nullopt}, "канал 3: ток не получен"},
  };
  for (const auto& c : cases) {
    // Reading the sensors happens inside the lambda, so a failure from the settings and one from
    // the scaling are caught and compared alike.
    EXPECT_EQ(failure_of([&] { scale_currents(sensors_in(c.config), c.measured); }), c.message);
  }
}

// A cycle whose reading of config.json failed, or whose sensors cannot scale, gives three missing
// values and the note saying why.
TEST(GetSensorValues, GivesThreeMissingValuesAndTheNoteOnAnyFailure) {
  // A setting holds either a value or the reason it has none; that reason must reach the note
  // behind the common prefix.
  const setting<sensors> unread{std::nullopt, "config.json: файл не найден в папке /x"};
  const scaled_values without_file = get_sensor_values({12.0, 12.0, 12.0}, unread);
  EXPECT_EQ(without_file.note, "Ошибка при сборе данных: config.json: файл не найден в папке /x");
  EXPECT_EQ(without_file.values, channel_values{});

  const setting<sensors> read{sensors_in(sensors_config()), {}};
  const scaled_values scaled = get_sensor_values({12.0, 12.0, 12.0}, read);
  // 12 mA is the middle of 4..20, so each channel gives the middle of its range.
  EXPECT_EQ(scaled.values, (channel_values{50.0, 10.0, 5.0}));
  EXPECT_EQ(scaled.note, "");

  // Channels 1 and 2 have valid currents, yet their values are dropped too: a cycle is recorded
  // whole or not at all.
  const scaled_values missing_current = get_sensor_values({12.0, 12.0, std::nullopt}, read);
  EXPECT_EQ(missing_current.note, "Ошибка при сборе данных: канал 3: ток не получен");
  EXPECT_EQ(missing_current.values, channel_values{});
}

// Each reading's current judged by the NE43 bands at each band's edges, as the module sends it: a
// float32 widened to a double (float32 3.8 is 3.79999995, just below the double 3.8, and is ok).
TEST(ChannelStatus, TheCurrentBandsAtTheirFloat32Edges) {
  // The float parameter rounds the literal to float32 before it is widened; passing the double
  // straight in would test a number the module cannot send.
  const auto sent = [](float current) { return std::optional<double>(current); };
  // The limits 3.6 and 21.0 belong to the fault bands, 3.8 and 20.5 to ok. nextafter with float
  // arguments gives the neighbouring float32, the closest a reading can come to an edge from the
  // other side.
  const struct {
    std::optional<double> current;
    channel_status status;
    std::string_view word;
  } cases[] = {
      {sent(0.0f), channel_status::fault_low, "fault_low"},
      {sent(3.6f), channel_status::fault_low, "fault_low"},
      {sent(std::nextafter(3.6f, 4.0f)), channel_status::under, "under"},
      {sent(std::nextafter(3.8f, 0.0f)), channel_status::under, "under"},
      {sent(3.8f), channel_status::ok, "ok"},
      {sent(12.0f), channel_status::ok, "ok"},
      {sent(20.5f), channel_status::ok, "ok"},
      {sent(std::nextafter(20.5f, 21.0f)), channel_status::over, "over"},
      {sent(std::nextafter(21.0f, 0.0f)), channel_status::over, "over"},
      {sent(21.0f), channel_status::fault_high, "fault_high"},
      {sent(22.6f), channel_status::fault_high, "fault_high"},
      {sent(-1.0f), channel_status::fault_low, "fault_low"},
      {std::nullopt, channel_status::none, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(c.current), c.status) << (c.current ? format_number(*c.current) : "none");
    EXPECT_EQ(status_word(status_of(c.current)), c.word);
    // Words and statuses must convert both ways without loss, including "none" for a missing
    // current.
    EXPECT_EQ(status_of_word(c.word), c.status);
  }
  // Words match exactly: a different case or a trailing space gives no status.
  EXPECT_EQ(status_of_word("OK"), std::nullopt);
  EXPECT_EQ(status_of_word("ok "), std::nullopt);
}

}  // namespace
