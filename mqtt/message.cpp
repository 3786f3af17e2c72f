// The message of a record: the same bytes whether it is made live from a cycle or from the results
// file read back after an outage.
#include <nlohmann/json.hpp>

#include "mqtt/mqtt.h"

namespace {

// The number texts of the file (or of the statuses line) as a JSON array; an empty text is null.
std::string json_numbers(const std::string* texts, std::size_t count) {
  std::string array = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) array += ',';
    array += texts[i].empty() ? "null" : texts[i];
  }
  return array + "]";
}

}  // namespace

std::string record_message(const column_titles& titles, const std::vector<std::string>& fields,
                           const std::optional<record_statuses>& statuses, int unit, const std::string& file_name,
                           std::size_t number) {
  std::tm time{};
  const bool stamped = fields.size() == 4 && parse_time_stamp(fields[0], time);
  const std::array<std::string, 3> missing{};
  const std::string* values = fields.size() == 4 ? &fields[1] : missing.data();
  nlohmann::json texts = {{"time", stamped ? format_iso_time(time) : nullptr},
                          {"unit", unit},
                          {"file", file_name},
                          {"record", number},
                          {"titles", {titles[1], titles[2], titles[3]}},
                          {"status", statuses ? nlohmann::json(statuses->words) : nlohmann::json()}};
  std::string message = texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  message.pop_back();  // the closing brace: the numbers follow, written as the file holds them
  message += ",\"currents\":";
  message += statuses && statuses->currents ? json_numbers(statuses->currents->data(), 3) : "null";
  message += ",\"values\":" + json_numbers(values, 3);
  return message + "}";
}
