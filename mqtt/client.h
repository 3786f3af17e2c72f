// The libmosquitto client of one publisher: its set-up (the last will, the login, TLS), each step
// checked so that it never connects with less than was asked, and the words for what the broker
// or the network did.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <mosquitto.h>

#include "settings/settings.h"

struct mosquitto_destroyer {
  void operator()(mosquitto* client) const {
    mosquitto_destroy(client);
  }
};
using client_ptr = std::unique_ptr<mosquitto, mosquitto_destroyer>;

// What a client is made with: the settings, its last will, the module it serves (0: every module).
struct client_plan {
  const mqtt_settings* settings = nullptr;
  std::string will_topic;  // the will is published there when the connection dies
  std::string will_payload;
  bool will_retained = true;
  int unit = 1;
  void* context = nullptr;  // handed to the callbacks
  void (*on_connect)(mosquitto*, void*, int) = nullptr;
  void (*on_publish)(mosquitto*, void*, int) = nullptr;
  void (*on_message)(mosquitto*, void*, const mosquitto_message*) = nullptr;
};

// A client set up as `plan` asks. Throws std::runtime_error when a step cannot be taken (TLS, a
// certificate, the login): it is never used with less.
client_ptr make_client(const client_plan& plan);

// A CONNACK that refused the connection, in Russian (MQTT 3.1.1 return codes).
std::string describe_refusal(int code);

// Whether mosquitto_publish kept the message (it sends it once connected) despite `code`; the
// codes before it queues a message mean it was not taken at all.
bool publish_taken(int code);
