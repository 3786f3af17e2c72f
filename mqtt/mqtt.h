// Publishing each record to an MQTT broker as it is taken (libmosquitto), beside the recording
// loop and never in its way: a connection of its own per module, served by a thread of its own
// that connects, publishes in order and tries again with a growing pause whenever the broker is
// away, refuses or drops the connection; records wait in memory, in order and up to a bound. The
// results file stays the record of truth.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "results/results.h"
#include "settings/settings.h"

// "mqtt://127.0.0.1:1883": the broker of `settings`, printable, for a line.
std::string broker_text(const mqtt_settings& settings);

// What the broker or the network did, in Russian: a libmosquitto code, with errno `error` where
// the code is MOSQ_ERR_ERRNO.
std::string describe_mqtt(int code, int error);

// Records that wait for the broker, at most; beyond them the oldest are dropped.
inline constexpr std::size_t mqtt_waiting_bound = 100000;

// How long the end of a run waits, for all its publishers together, for the broker to take what
// still waits.
inline constexpr std::chrono::milliseconds closing_patience{2000};

// One module's connection to the broker: its topics "<topic>/<unit>/record" and
// "<topic>/<unit>/status", its thread, its waiting records.
struct mqtt_publisher;

// Ends a publisher without waiting for the broker (stop_publishers waits).
struct publisher_closer {
  void operator()(mqtt_publisher* publisher) const;
};
using publisher_ptr = std::unique_ptr<mqtt_publisher, publisher_closer>;

// Starts publishing for the module `unit`: connects in the background with the last will
// "offline" (retained, on its status topic), and keeps trying, with a growing pause, whenever the
// broker is away. Never blocks on the broker. Throws std::runtime_error when the client cannot be
// set up as asked (its login, its TLS): it never connects with less.
publisher_ptr start_publisher(const mqtt_settings& settings, int unit, std::size_t bound = mqtt_waiting_bound);

// Hands the retained status ("recording", "module away", "stopped") to be published; the newest
// one is published again on every new connection.
void publish_status(mqtt_publisher& publisher, std::string_view status);
// Hands one record's message to be published (QoS 1, not retained), after every earlier one.
void publish_record(mqtt_publisher& publisher, std::string message);
// The lines the publisher has for the person since it was last asked (the broker away or back,
// refused, records dropped): at most one a minute while a problem lasts.
std::vector<std::string> take_publisher_lines(mqtt_publisher& publisher);
// Records handed but not yet acknowledged by the broker.
std::size_t count_unsent_records(mqtt_publisher& publisher);

// Ends every publisher of `publishers` with one patience for them all: publishes "stopped", waits
// up to `patience` in all for the broker to take what waits, and disconnects in order (so that the
// last will is not sent). Returns how many records the broker did not take.
std::size_t stop_publishers(std::vector<publisher_ptr>& publishers, std::chrono::milliseconds patience);

// One record as its message: a JSON object with the time (ISO 8601 with its UTC offset), the unit,
// the results file's name, the three column titles, the three currents and the three values as
// the very numbers of the results file (null for a missing one).
std::string record_message(const cycle& reading, int unit, const std::string& file_name, const column_titles& titles);

// The publishing of a run: a publisher per module, started from config.json's mqtt_settings, and
// the lines of them all said once.
struct publishing;
// Stops every publisher with closing_patience and says how many records the broker did not take.
struct publishing_closer {
  void operator()(publishing* run) const;
};
using publishing_ptr = std::unique_ptr<publishing, publishing_closer>;

// Publishing for the modules `units` from config.json, when it has mqtt_settings (else nothing is
// published), with a line saying to which broker and topics. When `keep_trying`, config.json that
// cannot be read or mqtt_settings that cannot be used is said on a line naming the key, and read
// again every `retry_seconds` until publishing can start; else such a problem is thrown
// (settings_error, or std::runtime_error for a client that cannot be set up). `say` gets the lines.
publishing_ptr start_publishing(const std::vector<int>& units, bool keep_trying, say_function say,
                                int retry_seconds = 10);

// Publishing for the modules `units` to the broker of `settings` (a benchmark's, a test's).
publishing_ptr start_publishing(const mqtt_settings& settings, const std::vector<int>& units, say_function say);

// The publisher of `unit`, or null while it has none (none configured, or not yet mended: then
// config.json is read again when that is due).
mqtt_publisher* publisher_of(publishing& run, int unit);

// Says what the publishers have to say: a line that another module's publisher said less than a
// minute ago (the same broker going away) is not said again.
void say_publishing_lines(publishing& run);
