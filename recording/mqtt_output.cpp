// The MQTT broker as an output of the recording: the module's status, and each record, which the
// publisher reads back from the results file in its turn and publishes at once as the newest. It
// writes no file of its own: the statuses beside the results file are the results file output's.
#include <memory>

#include "mqtt/mqtt.h"
#include "recording/output.h"

namespace {

struct published_recording {
  recording_begin begin;
  mqtt_publisher* announced = nullptr;  // the publisher told of this recording
};

// The module's publisher, told that the recording goes on if it has not been yet (publishing
// may start in the middle of a recording, once mqtt_settings is mended); or null.
mqtt_publisher* announced_publisher(publishing& run, const module& unit, published_recording& recording) {
  mqtt_publisher* publisher = publisher_of(run, unit);
  if (publisher && recording.announced != publisher) {
    follow_results_file(*publisher, recording.begin.file_name, {recording.begin.titles, recording.begin.ranges, {}});
    publish_status(*publisher, "recording");
    recording.announced = publisher;
  }
  return publisher;
}

}  // namespace

output make_mqtt_output(publishing& run, const module& unit) {
  auto recording = std::make_shared<published_recording>();
  output published;
  published.begin = [&run, unit, recording](const recording_begin& begin) {
    *recording = {begin, nullptr};
    announced_publisher(run, unit, *recording);
    tend_publishing(run);
  };
  published.add_cycle = [&run, unit, recording](const cycle_record& record) {
    if (mqtt_publisher* publisher = announced_publisher(run, unit, *recording)) {
      publish_record(*publisher,
                     {recording->begin.titles, record.fields, record.statuses, recording->begin.file_name, record.number});
    }
    tend_publishing(run);
  };
  published.note = [](std::string_view) {};
  // A recording that failed waits for its module (--keep-recording) or ends the run, when the
  // publishing's end says "stopped".
  published.end = [&run, recording](const recording_end& end) {
    if (recording->announced && end.reason != end_reason::stopped) publish_status(*recording->announced, "module away");
    tend_publishing(run);
  };
  return published;
}
