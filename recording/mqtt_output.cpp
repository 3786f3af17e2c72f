// The MQTT broker as an output of the recording: a message per record, and the module's status.
#include "recording/mqtt.h"
#include "recording/output.h"

namespace {

// What the publisher has to say, said now, from the recording's own thread.
void say_publisher_lines(mqtt_publisher& publisher, const say_function& say) {
  for (const std::string& line : take_publisher_lines(publisher)) say(line);
}

}  // namespace

output make_mqtt_output(mqtt_publisher& publisher, int unit, say_function say) {
  auto begun = std::make_shared<recording_begin>();
  output published;
  published.begin = [&publisher, begun, say](const recording_begin& begin) {
    *begun = begin;
    publish_status(publisher, "recording");
    say_publisher_lines(publisher, say);
  };
  published.add_cycle = [&publisher, begun, unit, say](const cycle& reading) {
    publish_record(publisher, record_message(reading, unit, begun->file_name, begun->titles));
    say_publisher_lines(publisher, say);
  };
  published.note = [](std::string_view) {};
  // A recording that failed waits for its module (--keep-recording) or ends the run, when the
  // publisher's end says "stopped".
  published.end = [&publisher, say](const recording_end& end) {
    if (end.reason != end_reason::stopped) publish_status(publisher, "module away");
    say_publisher_lines(publisher, say);
  };
  return published;
}
