// Sparkplug B's messages encoded and decoded with protobuf-c's generated code: the payloads are
// built as the schema's structures over this function's own strings, packed, and nothing of them
// outlives the call.
#include "mqtt/sparkplug.h"

#include <fmt/core.h>

#include <charconv>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "mqtt/sparkplug_b.pb-c.h"
#include "text/text.h"

namespace {

using payload_message = Org__Eclipse__Tahu__Protobuf__Payload;
using metric_message = Org__Eclipse__Tahu__Protobuf__Payload__Metric;
using property_set = Org__Eclipse__Tahu__Protobuf__Payload__PropertySet;
using property_value = Org__Eclipse__Tahu__Protobuf__Payload__PropertyValue;

// The births state these types. Metrics in device_data carry no datatype, so a host reads them by
// the type the birth gave the same alias.
enum data_type : std::uint32_t { type_uint64 = 8, type_float = 9, type_double = 10, type_boolean = 11, type_string = 12 };

// Aliases: the node's rebirth control 1; a module's metrics unit*100 + 10*kind + channel, unique
// in the whole node (the record's own metrics as kind 9, "channels" 1 and 2).
constexpr std::uint64_t rebirth_alias = 1;
// The tens digit of an alias. With channels 1 to 3 the largest offset is 10 * 9 + 2 = 92, so one
// unit's aliases stay below the next unit's hundred.
enum class channel_metric { value = 1, current = 2, status = 3, record = 9 };
constexpr int record_file = 1;
constexpr int record_number = 2;
constexpr std::string_view record_file_metric = "Record/file";
constexpr std::string_view record_number_metric = "Record/number";
// Unit 5's current on channel 2 gets 5 * 100 + 10 * 2 + 2 = 522. Data metrics go without a name,
// so device_birth and device_data must be given the same unit, or a host could not match them.
std::uint64_t alias_of(int unit, channel_metric kind, int channel) {
  return static_cast<std::uint64_t>(unit) * 100 + 10 * static_cast<std::uint64_t>(kind) +
         static_cast<std::uint64_t>(channel);
}

// A text for the payload being built, which only reads it: the caller's own, alive until it is packed.
char* text_of(const std::string& text) {
  // The generated structures take a plain char* even for packing, hence the cast. The text counts
  // as ending at its first NUL byte.
  return const_cast<char*>(text.c_str());
}

// A payload being built: its metrics and the strings and properties they point to, kept alive
// until it is packed.
struct payload_builder {
  // Held by value, so growth moves the metrics and breaks references that add returned earlier.
  std::vector<metric_message> metrics;
  // Each string sits in its own allocation. The outer vector may grow and move its pointers, but
  // the characters that metrics point to stay where they are, even for short strings.
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<property_set>> properties;
  std::vector<std::unique_ptr<std::vector<property_value>>> property_values;
  std::vector<std::unique_ptr<std::vector<property_value*>>> property_pointers;
  std::vector<std::unique_ptr<std::vector<char*>>> property_keys;

  char* keep(std::string text) {
    texts.push_back(std::make_unique<std::string>(std::move(text)));
    return text_of(*texts.back());
  }

  // Appends a metric with its time and whichever of name and alias is given: births give a name,
  // data an alias alone. The reference lasts until the vector reallocates, so a caller that holds
  // it across another add must reserve first.
  metric_message& add(std::optional<std::string> name, std::optional<std::uint64_t> alias, std::uint64_t time_ms) {
    metric_message metric;
    org__eclipse__tahu__protobuf__payload__metric__init(&metric);
    if (name) metric.name = keep(std::move(*name));
    if (alias) {
      metric.has_alias = true;
      metric.alias = *alias;
    }
    metric.has_timestamp = true;
    metric.timestamp = time_ms;
    metrics.push_back(metric);
    return metrics.back();
  }
};

void set_type(metric_message& metric, data_type type) {
  metric.has_datatype = true;
  metric.datatype = type;
}

// The value case stays unset as init left it, so the metric goes out with the null flag and no
// value.
void set_null(metric_message& metric) {
  metric.has_is_null = true;
  metric.is_null = true;
}

// Packs the payload with `builder`'s metrics, its time and, but for a death, its seq.
std::string pack(payload_builder& builder, std::uint64_t time_ms, std::optional<std::uint64_t> seq) {
  // Collected here because the metrics no longer grow: an address taken while they were being
  // added could have gone stale.
  std::vector<metric_message*> pointers;
  for (metric_message& metric : builder.metrics) pointers.push_back(&metric);
  payload_message payload;
  org__eclipse__tahu__protobuf__payload__init(&payload);
  payload.has_timestamp = true;
  payload.timestamp = time_ms;
  payload.n_metrics = pointers.size();
  payload.metrics = pointers.data();
  // Presence is a flag of its own, so the node birth's seq of 0 is still written, while a node
  // death carries no seq at all.
  if (seq) {
    payload.has_seq = true;
    payload.seq = *seq;
  }
  // The packer writes into the buffer without being told its length, so the buffer is first sized
  // to exactly what this same payload needs.
  std::string bytes(org__eclipse__tahu__protobuf__payload__get_packed_size(&payload), '\0');
  org__eclipse__tahu__protobuf__payload__pack(&payload, reinterpret_cast<std::uint8_t*>(bytes.data()));
  return bytes;
}

// Birth and death share the bdSeq metric, by which a host matches a death to the birth it ends.
// Nothing is reserved here, so the first metric is filled in completely before the second is
// added.
std::string node_message(std::uint64_t birth_sequence, std::uint64_t now_ms, bool birth) {
  payload_builder builder;
  metric_message& sequence = builder.add("bdSeq", std::nullopt, now_ms);
  set_type(sequence, type_uint64);
  sequence.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
  sequence.long_value = birth_sequence;
  if (!birth) return pack(builder, now_ms, std::nullopt);
  metric_message& rebirth = builder.add(std::string(rebirth_metric), rebirth_alias, now_ms);
  set_type(rebirth, type_boolean);
  rebirth.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
  // At birth the control stands at false; a host asks for a rebirth by sending it back as true,
  // which read_node_command checks.
  rebirth.boolean_value = false;
  return pack(builder, now_ms, 0);
}

// "°C" of "Ch1: Температура, °C": the units, after the title's last comma.
std::string units_of(const std::string& title) {
  // The last comma counts, so a title with commas in its name still gives its unit. Without one
  // the result is empty, and engUnit is sent as an empty string.
  const std::size_t comma = title.rfind(", ");
  return comma == std::string::npos ? std::string() : title.substr(comma + 2);
}

// The properties of a channel's value: its units, and its range when known.
void describe_value(payload_builder& builder, metric_message& metric, const std::string& units,
                    const std::optional<std::array<double, 2>>& range) {
  // Keys and values are parallel arrays: the value at an index belongs to the key at that index.
  // Both live on the heap so that their buffers can be handed to the builder at the end.
  auto keys = std::make_unique<std::vector<char*>>();
  auto values = std::make_unique<std::vector<property_value>>();
  // The returned reference holds until the next property is added, so each property is filled in
  // before another is begun.
  auto add_property = [&](const char* key) -> property_value& {
    keys->push_back(builder.keep(key));
    property_value value;
    org__eclipse__tahu__protobuf__payload__property_value__init(&value);
    values->push_back(value);
    return values->back();
  };
  property_value& unit_text = add_property("engUnit");
  unit_text.has_type = true;
  unit_text.type = type_string;
  unit_text.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
  unit_text.string_value = builder.keep(units);
  if (range) {
    // A range of 0 to 150 becomes engLow = 0 and engHigh = 150, both doubles, after engUnit.
    for (const auto& [key, bound] : {std::pair{"engLow", (*range)[0]}, std::pair{"engHigh", (*range)[1]}}) {
      property_value& value = add_property(key);
      value.has_type = true;
      value.type = type_double;
      value.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_DOUBLE_VALUE;
      value.double_value = bound;
    }
  }
  // Pointers to the values are taken once all of them are in place, since adding another could
  // move them.
  auto pointers = std::make_unique<std::vector<property_value*>>();
  for (property_value& value : *values) pointers->push_back(&value);
  auto set = std::make_unique<property_set>();
  org__eclipse__tahu__protobuf__payload__property_set__init(set.get());
  set->n_keys = keys->size();
  set->keys = keys->data();
  set->n_values = pointers->size();
  set->values = pointers->data();
  // The metric gets a bare pointer and the builder the ownership. Moving the unique_ptrs below
  // does not move what they own, so this pointer and those inside the set hold until the builder
  // goes.
  metric.properties = set.get();
  builder.properties.push_back(std::move(set));
  builder.property_keys.push_back(std::move(keys));
  builder.property_values.push_back(std::move(values));
  builder.property_pointers.push_back(std::move(pointers));
}

// A value field of the file as a double, or nullopt for an empty one (or one that is not a number).
std::optional<double> value_of(const std::string& text) {
  std::optional<double> value;
  if (!parse_value(text, value)) return std::nullopt;
  return value;
}

// A current of the statuses line as the module's float32, or nullopt.
std::optional<float> current_of(const std::string& text) {
  float current = 0;
  // The whole text must be the number: "4.02" is read, while "4.02 mA" stops early and gives
  // nullopt. from_chars ignores the locale, so the decimal separator is a point everywhere.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), current);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return current;
}

// Frees the message with the default allocator (nullptr), the one read_node_command unpacks with.
struct unpacked_deleter {
  void operator()(payload_message* payload) const {
    org__eclipse__tahu__protobuf__payload__free_unpacked(payload, nullptr);
  }
};

}  // namespace

// The session also keys its set of born devices by this name, so two modules of one node must not
// share it.
std::string sparkplug_device(const module& unit) {
  return fmt::format("{}module{}", unit.link.empty() ? std::string() : unit.link + "-", unit.id);
}

std::string sparkplug_topic(const mqtt_settings& settings, std::string_view type, std::string_view device) {
  std::string topic = fmt::format("spBv1.0/{}/{}/{}", settings.group_id, type, settings.edge_node_id);
  if (!device.empty()) topic += fmt::format("/{}", device);
  return topic;
}

// Without a primary host the topic would end at the slash; the session asks for it only when one
// is set.
std::string sparkplug_state_topic(const mqtt_settings& settings) {
  return "spBv1.0/STATE/" + settings.primary_host_id.value_or("");
}

std::optional<std::uint64_t> record_milliseconds(std::string_view time_stamp) {
  std::tm time{};
  if (!parse_time_stamp(time_stamp, time)) return std::nullopt;
  const std::time_t seconds = unix_time_of(time);
  // A time before 1970 is refused, as the cast to unsigned would turn it into a huge one.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000;
}

std::string node_birth(std::uint64_t birth_sequence, std::uint64_t now_ms) {
  return node_message(birth_sequence, now_ms, true);
}

std::string node_death(std::uint64_t birth_sequence, std::uint64_t now_ms) {
  return node_message(birth_sequence, now_ms, false);
}

std::string device_birth(int unit, const device_description& device, std::uint8_t seq, std::uint64_t now_ms) {
  payload_builder builder;
  // Three channels of three metrics and two for the record make 11. A metric added to the birth
  // needs this number raised, or the references held below may dangle.
  builder.metrics.reserve(11);  // the metrics are referred to while the next are added
  for (int channel = 1; channel <= 3; ++channel) {
    // Titles are indexed by the channel itself, from 1, while ranges start at 0: channel 2 takes
    // titles[2] and ranges[1].
    const std::string& title = device.titles[static_cast<std::size_t>(channel)];
    metric_message& value = builder.add(title, alias_of(unit, channel_metric::value, channel), now_ms);
    set_type(value, type_double);
    set_null(value);
    std::optional<std::array<double, 2>> range;
    if (device.ranges) range = (*device.ranges)[static_cast<std::size_t>(channel - 1)];
    describe_value(builder, value, units_of(title), range);
    metric_message& current =
        builder.add(fmt::format("Ch{}/current_mA", channel), alias_of(unit, channel_metric::current, channel), now_ms);
    set_type(current, type_float);
    set_null(current);
    metric_message& status =
        builder.add(fmt::format("Ch{}/status", channel), alias_of(unit, channel_metric::status, channel), now_ms);
    set_type(status, type_string);
    set_null(status);
  }
  // Where each record stands: the results file being recorded now, and (in each record's data) the
  // record's number in its file, by which a host tells records of one second apart.
  metric_message& file = builder.add(std::string(record_file_metric),
                                     alias_of(unit, channel_metric::record, record_file), now_ms);
  set_type(file, type_string);
  file.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
  file.string_value = builder.keep(device.file);
  metric_message& number = builder.add(std::string(record_number_metric),
                                       alias_of(unit, channel_metric::record, record_number), now_ms);
  set_type(number, type_uint64);
  // The number is announced without a value; each record's data brings it under the same alias.
  set_null(number);
  return pack(builder, now_ms, seq);
}

// No metrics: the time and the seq are the whole payload, and the topic says which device died.
std::string device_death(std::uint8_t seq, std::uint64_t now_ms) {
  payload_builder builder;
  return pack(builder, now_ms, seq);
}

std::string device_data(int unit, const record_place& place, const std::vector<std::string>& fields,
                        const std::optional<record_statuses>& statuses, std::uint8_t seq, bool historical) {
  // A missing or unreadable time stamp gives time 0, and the record is still packed.
  const std::uint64_t time_ms = fields.empty() ? 0 : record_milliseconds(fields[0]).value_or(0);
  payload_builder builder;
  builder.metrics.reserve(11);
  // Each metric goes by alias alone, and carries the historical flag itself, since the payload as
  // a whole has none here.
  auto add = [&](channel_metric kind, int channel) -> metric_message& {
    metric_message& metric = builder.add(std::nullopt, alias_of(unit, kind, channel), time_ms);
    if (historical) {
      metric.has_is_historical = true;
      metric.is_historical = true;
    }
    return metric;
  };
  for (int channel = 1; channel <= 3; ++channel) {
    const std::size_t index = static_cast<std::size_t>(channel - 1);
    metric_message& value = add(channel_metric::value, channel);
    // fields[0] is the time stamp, so channel 1 reads fields[1]. With any count of fields but
    // four, all three values go out as null.
    const std::optional<double> number = fields.size() == 4 ? value_of(fields[index + 1]) : std::nullopt;
    if (number) {
      value.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
      value.double_value = *number;
    } else {
      set_null(value);
    }
    metric_message& current = add(channel_metric::current, channel);
    // The statuses may be there without currents; then the words are sent and the currents are
    // null.
    const std::optional<float> milliamperes =
        statuses && statuses->currents ? current_of((*statuses->currents)[index]) : std::nullopt;
    if (milliamperes) {
      current.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
      current.float_value = *milliamperes;
    } else {
      set_null(current);
    }
    metric_message& status = add(channel_metric::status, channel);
    if (statuses) {
      status.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
      // Pointed to without a copy: the caller's statuses outlive the packing at the end of this
      // call.
      status.string_value = text_of(statuses->words[index]);
    } else {
      set_null(status);
    }
  }
  metric_message& file = add(channel_metric::record, record_file);
  file.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
  file.string_value = text_of(place.file);
  metric_message& number = add(channel_metric::record, record_number);
  number.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
  number.long_value = place.number;
  return pack(builder, time_ms, seq);
}

// Accepts the command only if every metric in it is the rebirth control set to true. A single
// other metric refuses the whole message, with the reason in `problem`.
command_reading read_node_command(std::span<const std::uint8_t> bytes) {
  const std::unique_ptr<payload_message, unpacked_deleter> payload(
      org__eclipse__tahu__protobuf__payload__unpack(nullptr, bytes.size(), bytes.data()));
  if (!payload) return {false, "это не сообщение Sparkplug B"};
  if (payload->n_metrics == 0) return {false, "в команде нет ни одной величины"};
  for (std::size_t i = 0; i < payload->n_metrics; ++i) {
    const metric_message& metric = *payload->metrics[i];
    const bool named = metric.name && metric.name == rebirth_metric;
    // The alias counts only when there is no name, so a metric with another name and alias 1 is
    // refused.
    const bool aliased = !metric.name && metric.has_alias && metric.alias == rebirth_alias;
    if (!named && !aliased) {
      return {false, fmt::format("команда «{}» не поддерживается (только {})",
                                 metric.name ? printable(metric.name) : fmt::format("псевдоним {}", metric.alias),
                                 rebirth_metric)};
    }
    // The value is a union, so its case is checked before the boolean is read: an integer 1 is
    // refused just as false is.
    if (metric.value_case != ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE ||
        !metric.boolean_value) {
      return {false, fmt::format("{} не равно true", rebirth_metric)};
    }
  }
  return {true, {}};
}

std::optional<bool> read_host_state(std::string_view payload) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends as nullopt below.
  const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
  // The order matters: a const object may be indexed only by a key it has, and get<bool> throws on
  // another type. The string "true" or the number 1 gives nullopt, which the session takes as the
  // host being away.
  if (!state.is_object() || !state.contains("online") || !state["online"].is_boolean()) return std::nullopt;
  return state["online"].get<bool>();
}
