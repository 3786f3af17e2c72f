#include "settings/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "support.h"

namespace {

const nlohmann::json sample = parse_config(R"({
  "connection_settings": {"tcp_settings": {"ipv4_address": "10.0.0.5", "port": 502, "extra": [1, 2]}},
  "holding_configuration": {"ch1_update_period_ms": 65535, "ch2_update_period_ms": 65536,
                            "ch3_update_period_ms": -1, "ch1_average_range": 10.0,
                            "ch2_average_range": true, "ch3_average_range": "7"},
  "current_sensors": {"sensor1": {"min_range": 1e3, "max_range": -40, "units": 5, "value": "T"}},
  "unlisted": {"anything": null}
})");

std::string failure_of(auto&& lookup) {
  try {
    lookup();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

TEST(Settings, LookupsGiveTheValueAtTheKeyPath) {
  EXPECT_EQ(lookup_string(sample, "connection_settings/tcp_settings/ipv4_address"), "10.0.0.5");
  EXPECT_EQ(lookup_integer(sample, "connection_settings/tcp_settings/port"), 502);
  EXPECT_EQ(lookup_register_value(sample, "holding_configuration/ch1_update_period_ms"), 65535);
  EXPECT_EQ(lookup_number(sample, "current_sensors/sensor1/min_range"), 1000.0);
  EXPECT_EQ(lookup_number(sample, "current_sensors/sensor1/max_range"), -40.0);
  EXPECT_TRUE(lookup_object(sample, "connection_settings").is_object());
}

TEST(Settings, FailuresNameTheFileTheKeyPathAndTheProblem) {
  const struct {
    std::function<void()> lookup;
    std::string message;
  } cases[] = {
      {[] { lookup_integer(sample, "connection_settings/rtu_settings/baud_rate"); },
       "config.json: connection_settings/rtu_settings/baud_rate: missing"},
      {[] { lookup_string(sample, "connection_settings/tcp_settings/ipv4_address/deeper"); },
       "config.json: connection_settings/tcp_settings/ipv4_address/deeper: missing"},
      {[] { lookup_integer(sample, "connection_settings/tcp_settings/ipv4_address"); },
       "config.json: connection_settings/tcp_settings/ipv4_address: expected an integer"},
      {[] { lookup_register_value(sample, "holding_configuration/ch2_update_period_ms"); },
       "config.json: holding_configuration/ch2_update_period_ms: expected an integer from 0 to 65535"},
      {[] { lookup_register_value(sample, "holding_configuration/ch3_update_period_ms"); },
       "config.json: holding_configuration/ch3_update_period_ms: expected an integer from 0 to 65535"},
      {[] { lookup_register_value(sample, "holding_configuration/ch1_average_range"); },
       "config.json: holding_configuration/ch1_average_range: expected an integer from 0 to 65535"},
      {[] { lookup_register_value(sample, "holding_configuration/ch2_average_range"); },
       "config.json: holding_configuration/ch2_average_range: expected an integer from 0 to 65535"},
      {[] { lookup_register_value(sample, "holding_configuration/ch3_average_range"); },
       "config.json: holding_configuration/ch3_average_range: expected an integer from 0 to 65535"},
      {[] { lookup_string(sample, "current_sensors/sensor1/units"); },
       "config.json: current_sensors/sensor1/units: expected a string"},
      {[] { lookup_number(sample, "current_sensors/sensor1/value"); },
       "config.json: current_sensors/sensor1/value: expected a number"},
      {[] { lookup_number(sample, "holding_configuration/ch2_average_range"); },
       "config.json: holding_configuration/ch2_average_range: expected a number"},
      {[] { lookup_object(sample, "connection_settings/tcp_settings/port"); },
       "config.json: connection_settings/tcp_settings/port: expected an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.lookup), c.message);
}

TEST(Settings, ReadConfigParsesTheFileAfreshOnEveryCall) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  EXPECT_EQ(failure_of([] { read_config(); }).rfind("config.json: cannot open", 0), 0u);

  write_file("config.json", R"({"a": 1})");
  EXPECT_EQ(read_config()["a"], 1);
  write_file("config.json", R"({"a": 2})");
  EXPECT_EQ(read_config()["a"], 2);

  for (const char* broken : {R"({"a": )", R"({"a": 1222E2222})", "\xEF\xBB\xBF{} trailing"}) {
    write_file("config.json", broken);
    EXPECT_EQ(failure_of([] { read_config(); }).rfind("config.json: not valid JSON", 0), 0u) << broken;
  }
}

}  // namespace
