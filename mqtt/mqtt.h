// Publishing each record to an MQTT broker (libmosquitto), beside the recording loop and never in
// its way: as the logger's JSON, a connection of its own per module; as Sparkplug B, one for the
// node and all its modules. Each connection is served by a thread of its own that connects,
// publishes in order and tries again after a pause whenever the broker is away, refuses or drops
// the connection. The results files are the queue (queue.h): records are read back from them in
// the order this module recorded them, through any outage of the broker, the network or the
// logger itself.
//
// Threads. Each connection has one sender thread (sender.cpp): it alone calls into libmosquitto
// for its client after the start (the library's callbacks run on it too), reads the results files
// back and writes the marks. Every function declared here but record_message, broker_text and
// describe_mqtt is called from the recording's thread; they touch the publisher only under its
// mutex (publisher.h) and never wait for the broker, but for stop_publishers, which waits at most
// its patience.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "results/writer.h"
#include "settings/settings.h"

// "mqtt://127.0.0.1:1883": the broker of `settings`, printable, for a line.
std::string broker_text(const mqtt_settings& settings);

// What the broker or the network did, in Russian: a libmosquitto code, with errno `error` where
// the code is MOSQ_ERR_ERRNO.
std::string describe_mqtt(int code, int error);

// How long the end of a run waits, for all its publishers together, for the broker to take what
// still waits: the rest goes at the next start.
inline constexpr std::chrono::milliseconds closing_patience{1000};

// How long publishing waits, set at its start (tests shorten it): for the broker to acknowledge a
// record before that is said and the connection made again, and between readings of config.json
// while mqtt_settings cannot be used.
struct publishing_patience {
  std::chrono::seconds acknowledgement{30};
  std::chrono::seconds retry{10};
};

// One module's connection to the broker: its topics "<topic>/<unit>/record", "…/latest" and
// "…/status", its thread, its place in the module's results files.
struct mqtt_publisher;

// Ends a publisher without waiting for the broker (stop_publishers waits).
struct publisher_closer {
  void operator()(mqtt_publisher* publisher) const;
};
using publisher_ptr = std::unique_ptr<mqtt_publisher, publisher_closer>;

// Starts publishing for the module `unit`: connects in the background with the last will
// "offline" (retained, on its status topic), and keeps trying whenever the broker is away. The
// records after the mark of this broker, topic and unit (in the working folder) go first, read
// from the files its journal names, in the order they were begun; without a mark, from the oldest
// file the journal names (a first start: this run's recording). Never blocks on the broker.
// Throws std::runtime_error when the client cannot be set up as asked (its login, its TLS): it
// never connects with less.
publisher_ptr start_publisher(const mqtt_settings& settings, const module& unit, const publishing_patience& patience = {});
// Starts publishing for each of `units`: for Sparkplug B over one connection, the logger's node
// with a device per module; else as start_publisher, a connection per module.
std::vector<publisher_ptr> start_publishers(const mqtt_settings& settings, const std::vector<module>& units,
                                            const publishing_patience& patience = {});

// Hands the retained status ("recording", "module away", "stopped") to be published; the newest
// one is published again on every new connection.
void publish_status(mqtt_publisher& publisher, std::string_view status);
// The module records no more under these names, but records of it wait (a folder that switched to
// --links): they go, read from the journal's files from `first_file` on, under its topics; as
// Sparkplug B after its birth with the titles of `first_file`. The status is history_status,
// which the logger's JSON never publishes.
inline constexpr std::string_view history_status = "history";
void publish_history(mqtt_publisher& publisher, const std::string& first_file);
// The recording began the results file `file_name` with the column titles and measuring ranges of
// `device`: it joins the module's journal, durably, and its records follow every earlier one.
struct device_description {
  column_titles titles;
  measuring_ranges ranges;
  std::string file;  // the results file, as follow_results_file names it
};
void follow_results_file(mqtt_publisher& publisher, const std::string& file_name, const device_description& device);
// A record as the recording wrote it: what its message is made of.
struct written_record {
  column_titles titles;
  std::vector<std::string> fields;  // as the results file holds them
  record_statuses statuses;
  std::string file;
  std::size_t number = 0;
};
// Record `record.number` of that file is written: it is published in its turn (read back from the
// file), and at once, retained, as the newest record (its message made on the sender's thread).
void publish_record(mqtt_publisher& publisher, written_record record);
// The lines the publisher has for the person since it was last asked (the broker away or back,
// refused, a results file it could not read): at most one a minute while a problem lasts.
std::vector<std::string> take_publisher_lines(mqtt_publisher& publisher);
// Records written but not yet acknowledged by the broker (nor passed over as bad lines); those of
// earlier runs count once they were counted (earlier_records_counted).
std::size_t count_unsent_records(mqtt_publisher& publisher);
// Whether the records waiting from earlier runs were counted: on the sender's thread, soon after
// the start, which itself reads no results file.
bool earlier_records_counted(mqtt_publisher& publisher);
// The broker as a page shows it: whether connected, since when it is away (0 while connected, or
// before the first connection), the records waiting, and those the mark moved over since the start
// (acknowledged by the broker, or passed over as bad lines).
struct broker_state {
  bool connected = false;
  std::time_t away_since = 0;
  std::size_t waiting = 0;
  std::size_t delivered = 0;
  // With a Sparkplug primary host: whether it says it is online (the records wait while it is not).
  std::optional<bool> host_online;
};
broker_state broker_state_of(mqtt_publisher& publisher);

// Ends every publisher of `publishers` with one patience for them all: publishes "stopped", waits
// up to `patience` in all for the broker to take what waits, writes each mark and disconnects in
// order (so that the last will is not sent). Returns how many records the broker did not take, and
// the lines the publishers had still to say (a mark that could not be written at the very end).
struct publishers_stopped {
  std::size_t waiting = 0;
  std::vector<std::string> lines;
};
publishers_stopped stop_publishers(std::vector<publisher_ptr>& publishers, std::chrono::milliseconds patience);

// Record `number` of the results file `file_name` as its message: a JSON object with the time
// (ISO 8601 with its UTC offset), the unit (its id, and its link's name on a link of `links`), the file, the record's number in it, the three column
// titles, how each channel was judged (`status`: "ok", "under", "over", "fault_low",
// "fault_high", "none"; null when not known), the currents in mA as the module sent them
// (`currents`, null when not known) and the three values as the very texts of the file (null for a
// missing one). Made from the record's `fields` as the file holds them (checked: a time stamp and
// three JSON numbers or empty fields) and its statuses line, so that a record read back after an
// outage is the message it would have been live, to the byte.
std::string record_message(const column_titles& titles, const std::vector<std::string>& fields,
                           const std::optional<record_statuses>& statuses, const module& unit,
                           const std::string& file_name, std::size_t number);

// The publishing of a run: a publisher per module, started from config.json's mqtt_settings, and
// the lines of them all said once.
struct publishing;
// Stops every publisher with closing_patience and says how many records the broker did not take.
struct publishing_closer {
  void operator()(publishing* run) const;
};
using publishing_ptr = std::unique_ptr<publishing, publishing_closer>;

// Publishing for the modules `units` from config.json, when it has mqtt_settings (else nothing is
// published), with a line saying to which broker and topics, and one with the records waiting from
// earlier runs. When `keep_trying`, config.json that cannot be read or mqtt_settings that cannot be
// used is said on a line naming the key, and read again every `patience.retry` until publishing can
// start; else such a problem is thrown (settings_error, or std::runtime_error for a client that
// cannot be set up). `say` gets the lines.
publishing_ptr start_publishing(const std::vector<module>& units, bool keep_trying, say_function say,
                                const publishing_patience& patience = {});

// Publishing for the modules `units` to the broker of `settings` (a benchmark's, a test's).
publishing_ptr start_publishing(const mqtt_settings& settings, const std::vector<module>& units, say_function say,
                                const publishing_patience& patience = {});

// Whether the run publishes, or may yet (mqtt_settings to be mended): else there is nothing to
// publish, and the recording needs no output for it.
bool publishes(publishing& run);

// The publisher of `unit`, or null while it has none (none configured, or not yet mended). Only
// looks: what starts publishing is tend_publishing.
mqtt_publisher* publisher_of(publishing& run, const module& unit);

// After each step of a recording: starts publishing once mqtt_settings can be used, when it is due
// to be read again (the one place that retries it), and says what the publishers have to say; a
// line that another module's publisher said less than a minute ago (the same broker going away) is
// not said again. The recordings of several links call these from threads of their own.
void tend_publishing(publishing& run);
