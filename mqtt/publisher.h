// One module's publisher as its two threads share it: what is set at the start and never changed,
// what the recording's thread and the sender thread share under the mutex, and what the sender
// thread alone owns. Inside mqtt/ only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/format.h"
#include "mqtt/mqtt.h"
#include "mqtt/queue.h"
#include "mqtt/tracker.h"
#include "platform/threads.h"

// Records handed to the library and not yet acknowledged, at most: the rest wait in the results files.
inline constexpr std::size_t in_flight_window = 100;
// While a problem lasts, a line at most this often.
inline constexpr auto line_interval = std::chrono::minutes(1);

// A message apart from the queue, not yet handed to the library: a status, or the newest record;
// the sender makes its message.
struct retained_message {
  std::string status;
  std::optional<written_record> record;
};

// The connection to the broker that serves one or more publishers (a module's each, or every
// module of the run for Sparkplug B): its client, its thread, its format's state. The thread
// alone touches the client and `sparkplug`; the publishers never change once started.
struct mqtt_connection {
  mqtt_settings settings;
  const payload_format* format = nullptr;
  client_ptr client;
  std::vector<mqtt_publisher*> served;
  std::shared_ptr<void> format_state;  // the format's own, on the sender thread only (format.h)
  std::thread sender;
};

// How the present connection stands.
struct connection_state {
  bool connected = false;     // accepted by the broker, and not lost since
  bool acknowledged = false;  // the broker acknowledged a message on it
  bool handed = false;        // a message was handed to the library on it
  int refusal = 0;            // the broker's refusal (CONNACK code) of it, or 0
};

// Where the sender reads: the file of the journal at `file`, from `at`.
struct queue_cursor {
  std::size_t file = 0;
  read_position at;
  std::optional<column_titles> titles;  // its header's, once read
};

struct mqtt_publisher {
  // Set at the start, never changed: read by both threads without the mutex.
  mqtt_settings settings;
  module unit;
  std::string record_topic;
  std::string status_topic;
  std::string latest_topic;
  queue_files files;
  std::shared_ptr<mqtt_connection> connection_to_broker;
  std::chrono::steady_clock::time_point started;
  std::chrono::seconds acknowledgement_patience{};  // a record unacknowledged that long is said, the connection made again

  guarded_mutex mutex;
  std::condition_variable wake;  // the sender waits on it for work, the stop for the sender

  // Retained messages not yet handed, oldest first: statuses, and the newest record (a newer one
  // replaces it while it waits); and those handed and not yet taken.
  std::deque<retained_message> retained GUARDED_BY(mutex);
  std::string status GUARDED_BY(mutex);  // the newest status handed
  device_description device GUARDED_BY(mutex);  // the recording's now: its titles and ranges
  std::set<int> retained_in_flight GUARDED_BY(mutex);

  // The queue: the files of the journal from the mark's on (the recording adds each one it
  // begins), the records each holds as far as known, where the sender reads, the records in flight
  // and the mark.
  std::vector<std::string> journal GUARDED_BY(mutex);
  std::size_t first_run_file = 0;                         // the journal's first file begun in this run
  std::vector<std::size_t> file_ends GUARDED_BY(mutex);  // per file of the journal: its records
  queue_cursor cursor GUARDED_BY(mutex);
  std::size_t bad_lines_said GUARDED_BY(mutex) = 0;      // of the cursor's file
  ack_tracker tracker GUARDED_BY(mutex);
  std::chrono::steady_clock::time_point mark_written GUARDED_BY(mutex);
  std::string live_file GUARDED_BY(mutex);  // the results file the recording writes now, or empty
  // The recording's number of a record less its number in the file: more than 0 once the live
  // file was cut short.
  std::size_t live_shift GUARDED_BY(mutex) = 0;
  std::uint64_t notices GUARDED_BY(mutex) = 0;  // how often the recording wrote: a notice during a read counts
  bool cursor_at_end GUARDED_BY(mutex) = false;  // nothing more to read until the recording writes again
  // The records written before the present connection came up end here (the journal's file, the
  // records of it): those up to it that go now went late.
  std::size_t live_from_file GUARDED_BY(mutex) = 0;
  std::size_t live_from_record GUARDED_BY(mutex) = 0;
  // The queue is made whole on the sender's thread before its first connection (settle_queue): an
  // earlier version's mark placed, the records of earlier runs counted.
  std::optional<queue_mark> counted_mark GUARDED_BY(mutex);  // an earlier version's mark, not yet placed
  std::size_t earlier GUARDED_BY(mutex) = 0;                 // records waiting from earlier runs at the start
  bool settled GUARDED_BY(mutex) = false;                    // the queue was made whole
  bool caught_up_said GUARDED_BY(mutex) = false;

  bool stopping GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;  // the sender's thread has done its last work
  connection_state connection GUARDED_BY(mutex);
  std::optional<bool> host_online GUARDED_BY(mutex);  // a Sparkplug primary host's, when one is followed
  std::time_t away_since GUARDED_BY(mutex) = 0;  // when the last connection ended; 0 while connected or never

  // The sender thread's alone: the statuses file of the records it read last, and how far that
  // file is known to be on stable storage.
  std::string synced_statuses_file;
  std::uint64_t synced_statuses_to = 0;

  // What the person was told.
  bool in_trouble GUARDED_BY(mutex) = false;  // a problem was said, and nothing acknowledged since
  std::string last_problem GUARDED_BY(mutex);
  std::chrono::steady_clock::time_point last_line GUARDED_BY(mutex);
  std::string last_file_problem GUARDED_BY(mutex);
  std::string last_unanswered GUARDED_BY(mutex);
  std::vector<std::string> lines GUARDED_BY(mutex);
};

// How a connection ended.
enum class ending {
  stopped,     // the publisher stops
  unreached,   // the broker could not be reached, or did not accept the connection in time
  failed,      // the broker refused it (a login, TLS) or dropped it
  unanswered,  // a record went unacknowledged too long: made again at once
};

// The pause before the next attempt after a connection that ended `how`, following `pause`: 1 s
// once the broker acknowledged something (or to resend what it left unacknowledged), else doubled,
// up to 4 s for a broker that cannot be reached (it is back within seconds of its return) and up
// to 30 s for one that refuses the login or TLS, or accepts the connection and drops it.
std::chrono::seconds pause_after(std::chrono::seconds pause, ending how, bool acknowledged);

// A client for `connection` with the last will `will`, its callbacks the sender's.
client_ptr make_connection_client(mqtt_connection& connection, const outgoing& will);

// The sender thread: connects, publishes in order while connected, and after every failure tries
// again after a pause.
void send_messages(mqtt_connection& connection);

// Hands one message to the library; its id, or nullopt when the library refused it outright
// (then said on `publisher`, and the sender hands nothing more for a while: never a busy loop).
std::optional<int> hand(mqtt_connection& connection, mqtt_publisher& publisher, const outgoing& message)
    EXCLUDES(publisher.mutex);

// Records from here on go out as live ones: those written until now went late.
void records_live_from_now(mqtt_publisher& publisher) REQUIRES(publisher.mutex);

// Records written and not yet passed by the mark.
std::size_t unsent(const mqtt_publisher& publisher) REQUIRES(publisher.mutex);

// "модуль 2: " in a line of one module of several; nothing for a module alone.
std::string module_words(const module& unit);

// Makes the queue of `publisher` whole as the start left it, on the sender's thread before the first
// connection: an earlier version's mark placed (its file read up to it), the records of earlier
// runs counted and said, and other brokers' or topics' marks that leave records unsent said.
void settle_queue(mqtt_publisher& publisher) EXCLUDES(publisher.mutex);

// Says a problem of the queue on disk once, until another one.
void say_file_problem(mqtt_publisher& publisher, const std::string& problem) REQUIRES(publisher.mutex);
