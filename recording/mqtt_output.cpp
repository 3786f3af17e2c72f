// The MQTT broker as an output of the recording: the module's status, and each record, which the
// publisher reads back from the results file in its turn and publishes at once as the newest.
#include <memory>

#include "measure/measure.h"
#include "mqtt/mqtt.h"
#include "mqtt/queue.h"
#include "recording/output.h"
#include "text/text.h"

namespace {

struct published_recording {
  recording_begin begin;
  std::size_t records = 0;              // of its results file so far
  mqtt_publisher* announced = nullptr;  // the publisher told of this recording
  bool statuses_kept = false;           // each record's statuses go to its statuses file
};

// The module's publisher, told that the recording goes on if it has not been yet (publishing
// may start in the middle of a recording, once mqtt_settings is mended); or null.
mqtt_publisher* announced_publisher(publishing& run, int unit, published_recording& recording) {
  mqtt_publisher* publisher = publisher_of(run, unit);
  if (publisher && recording.announced != publisher) {
    publish_status(*publisher, "recording");
    follow_results_file(*publisher, recording.begin.file_name);
    recording.announced = publisher;
  }
  return publisher;
}

// How the cycle's channels were judged, a word each.
std::vector<std::string> status_words(const cycle& reading) {
  std::vector<std::string> words;
  for (const channel_status status : reading.status) words.emplace_back(status_word(status));
  return words;
}

// Begins the statuses file beside the results file: made only new, never through a link.
bool begin_statuses(const std::string& file_name) {
  const write_result made = write_file_durably(path_from_utf8(statuses_file_of(file_name)), "", write_mode::create_new);
  return made.failed == write_step::none && !made.name_taken;
}

// Appends the statuses of the record; false when they cannot be kept, and then no later record's
// are, so that a line never stands for another record.
bool keep_statuses(const std::string& file_name, const std::vector<std::string>& words) {
  const std::string line = words[0] + ";" + words[1] + ";" + words[2] + "\r\n";
  const write_result kept = write_file_durably(path_from_utf8(statuses_file_of(file_name)), line, write_mode::append);
  return kept.failed == write_step::none && !kept.busy && !kept.gone;
}

// A cycle's record as the results file holds it, field by field.
std::vector<std::string> record_fields(const cycle& reading) {
  std::vector<std::string> fields{format_time_stamp(reading.time)};
  for (const std::optional<double>& value : reading.values) fields.push_back(value ? format_number(*value) : "");
  return fields;
}

}  // namespace

output make_mqtt_output(publishing& run, int unit) {
  auto recording = std::make_shared<published_recording>();
  output published;
  published.begin = [&run, unit, recording](const recording_begin& begin) {
    *recording = {begin, 0, nullptr, begin_statuses(begin.file_name)};
    announced_publisher(run, unit, *recording);
    say_publishing_lines(run);
  };
  published.add_cycle = [&run, unit, recording](const cycle& reading) {
    ++recording->records;
    const std::vector<std::string> words = status_words(reading);
    if (recording->statuses_kept) recording->statuses_kept = keep_statuses(recording->begin.file_name, words);
    if (mqtt_publisher* publisher = announced_publisher(run, unit, *recording)) {
      publish_record(*publisher, recording->records,
                     record_message(recording->begin.titles, record_fields(reading), words, unit,
                                    recording->begin.file_name, recording->records));
    }
    say_publishing_lines(run);
  };
  published.note = [](std::string_view) {};
  // A recording that failed waits for its module (--keep-recording) or ends the run, when the
  // publishing's end says "stopped".
  published.end = [&run, recording](const recording_end& end) {
    if (recording->announced && end.reason != end_reason::stopped) publish_status(*recording->announced, "module away");
    say_publishing_lines(run);
  };
  return published;
}
