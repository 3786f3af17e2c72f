#include "recording/mqtt.h"

#include <fmt/core.h>
#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "settings/settings.h"
#include "text/text.h"

namespace {

constexpr std::string_view url_key = "mqtt_settings/url";
// Messages handed to the library and not yet acknowledged, at most: more wait in our own queue.
constexpr std::size_t in_flight_window = 100;
constexpr int keepalive_seconds = 30;
// How long the end of a run waits for the broker to take what still waits.
constexpr auto closing_patience = std::chrono::seconds(5);

struct mosquitto_destroyer {
  void operator()(mosquitto* client) const {
    mosquitto_destroy(client);
  }
};
using client_ptr = std::unique_ptr<mosquitto, mosquitto_destroyer>;

[[noreturn]] void fail_url(const std::string& url) {
  fail_setting(url_key, "должно быть вида mqtt://адрес[:порт] или mqtts://адрес[:порт], указано " + quote_value(url));
}

// "mqtt://host[:port]" or "mqtts://host[:port]" into the settings.
void read_url(const std::string& url, mqtt_settings& settings) {
  std::string_view rest = url;
  if (rest.starts_with("mqtts://")) {
    settings.tls = true;
    settings.port = 8883;
    rest.remove_prefix(8);
  } else if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else {
    fail_url(url);
  }
  const std::size_t colon = rest.rfind(':');
  settings.host = std::string(rest.substr(0, colon));
  if (settings.host.empty() || settings.host.find_first_of("/:@ ") != std::string::npos) fail_url(url);
  if (colon == std::string_view::npos) return;
  const std::string_view port = rest.substr(colon + 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), settings.port);
  if (error != std::errc() || end != port.data() + port.size() || settings.port < 1 || settings.port > 65535) {
    fail_url(url);
  }
}

std::optional<std::string> optional_string(const nlohmann::json& config, std::string_view key) {
  const std::string path = "mqtt_settings/" + std::string(key);
  if (!config["mqtt_settings"].contains(std::string(key))) return std::nullopt;
  return lookup_string(config, path);
}

// What the broker or the network did, in Russian; libmosquitto's codes.
std::string describe_mqtt(int code) {
  switch (code) {
    case MOSQ_ERR_CONN_REFUSED:
      return "брокер отказал в подключении";
    case MOSQ_ERR_AUTH:
      return "неверное имя пользователя или пароль";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return "защищённое соединение (TLS) не установлено: сертификат брокера не принят";
    case MOSQ_ERR_CONN_LOST:
      return "соединение потеряно";
    case MOSQ_ERR_KEEPALIVE:
      return "брокер не отвечает";
    case MOSQ_ERR_ERRNO:
      return describe(errno_code(errno));
    default:
      return fmt::format("ошибка MQTT {}", code);
  }
}

// A CONNACK that refused the connection, in Russian (MQTT 3.1.1 return codes).
std::string describe_refusal(int code) {
  switch (code) {
    case 4:
    case 5:
      return "неверное имя пользователя или пароль";
    case 2:
      return "брокер не принял имя клиента";
    case 3:
      return "брокер не готов";
    default:
      return fmt::format("брокер отказал в подключении (код {})", code);
  }
}

void initialise_library_once() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { mosquitto_lib_init(); });
}

}  // namespace

struct mqtt_publisher {
  mqtt_settings settings;
  std::string record_topic;
  std::string status_topic;
  std::size_t bound = mqtt_waiting_bound;
  client_ptr client;

  std::mutex mutex;
  std::condition_variable wake;
  struct message {
    bool status = false;  // a retained status, else a record
    std::string payload;
  };
  std::deque<message> waiting;  // not yet handed to the library, oldest first
  std::size_t in_flight = 0;    // handed and not yet acknowledged
  bool connected = false;
  bool ever_connected = false;
  bool stopping = false;
  bool refused = false;      // the broker refused the connection just made: said already
  std::size_t dropped = 0;   // records dropped since the broker was last there
  std::string last_problem;  // said once until it changes
  std::vector<std::string> lines;
  std::thread sender;
};

namespace {

// Says `problem` once, until another one (or the broker's return) replaces it. Under the mutex.
void say_problem(mqtt_publisher& publisher, const std::string& problem) {
  if (problem == publisher.last_problem) return;
  publisher.last_problem = problem;
  publisher.lines.push_back(fmt::format("MQTT: {}:{}: {}; записи ждут в памяти, попытки продолжаются.",
                                        publisher.settings.host, publisher.settings.port, problem));
}

void on_connect(mosquitto*, void* context, int code) {
  auto& publisher = *static_cast<mqtt_publisher*>(context);
  const std::lock_guard lock(publisher.mutex);
  publisher.refused = code != 0;
  if (code != 0) return say_problem(publisher, describe_refusal(code));
  if (publisher.ever_connected && !publisher.last_problem.empty()) {
    publisher.lines.push_back(fmt::format(
        "MQTT: брокер {}:{} снова доступен{}.", publisher.settings.host, publisher.settings.port,
        publisher.dropped ? fmt::format("; отброшено старых записей: {}", publisher.dropped) : std::string()));
  }
  publisher.connected = publisher.ever_connected = true;
  publisher.last_problem.clear();
  publisher.dropped = 0;
  publisher.wake.notify_all();
}

void on_disconnect(mosquitto*, void* context, int code) {
  auto& publisher = *static_cast<mqtt_publisher*>(context);
  const std::lock_guard lock(publisher.mutex);
  publisher.connected = false;
  // After a refusal the library drops the connection: the refusal is what counts.
  if (code != 0 && !publisher.stopping && !std::exchange(publisher.refused, false)) {
    say_problem(publisher, describe_mqtt(code));
  }
  publisher.wake.notify_all();
}

void on_publish(mosquitto*, void* context, int) {
  auto& publisher = *static_cast<mqtt_publisher*>(context);
  const std::lock_guard lock(publisher.mutex);
  if (publisher.in_flight > 0) --publisher.in_flight;
  publisher.wake.notify_all();
}

// Sets up the client: its last will, its login, its TLS.
client_ptr make_client(const mqtt_publisher& publisher, int unit, void* context) {
  initialise_library_once();
  const std::string id =
      fmt::format("kalmeno-{}-{}-{:08x}", host_name(), unit, static_cast<std::uint32_t>(unpredictable_number()));
  client_ptr client(mosquitto_new(id.c_str(), true, context));
  if (!client) throw std::runtime_error("MQTT: клиент не создан: " + describe(errno_code(errno)));
  mosquitto_will_set(client.get(), publisher.status_topic.c_str(), 7, "offline", 1, true);
  const mqtt_settings& settings = publisher.settings;
  if (settings.username) {
    mosquitto_username_pw_set(client.get(), settings.username->c_str(),
                              settings.password ? settings.password->c_str() : nullptr);
  }
  if (settings.tls) {
    if (settings.ca_file) {
      mosquitto_tls_set(client.get(), settings.ca_file->c_str(), nullptr, nullptr, nullptr, nullptr);
    } else {
      mosquitto_int_option(client.get(), MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
  }
  mosquitto_reconnect_delay_set(client.get(), 1, 10, true);
  mosquitto_connect_callback_set(client.get(), on_connect);
  mosquitto_disconnect_callback_set(client.get(), on_disconnect);
  mosquitto_publish_callback_set(client.get(), on_publish);
  return client;
}

// Whether the sender has something to hand to the library now. Under the mutex.
bool has_work(const mqtt_publisher& publisher) {
  return publisher.connected && !publisher.waiting.empty() && publisher.in_flight < in_flight_window;
}

// The sender's thread: the first connection (tried again with a growing pause until it succeeds;
// then the library's own thread keeps it), and every message handed to the library in order,
// only while connected.
void send_messages(mqtt_publisher& publisher) {
  block_stop_signals_in_this_thread();  // the library's thread, started from here, inherits it
  std::unique_lock lock(publisher.mutex);
  auto pause = std::chrono::seconds(1);
  bool started = false;
  while (!publisher.stopping) {
    if (!started) {
      lock.unlock();
      const int connecting = mosquitto_connect_async(publisher.client.get(), publisher.settings.host.c_str(),
                                                     publisher.settings.port, keepalive_seconds);
      if (connecting == MOSQ_ERR_SUCCESS) started = mosquitto_loop_start(publisher.client.get()) == MOSQ_ERR_SUCCESS;
      lock.lock();
      if (!started) {
        say_problem(publisher, describe_mqtt(connecting));
        publisher.wake.wait_for(lock, pause, [&] { return publisher.stopping; });
        pause = std::min(pause * 2, std::chrono::seconds(10));
        continue;
      }
    }
    publisher.wake.wait(lock, [&] { return publisher.stopping || has_work(publisher); });
    while (has_work(publisher)) {
      const mqtt_publisher::message next = std::move(publisher.waiting.front());
      publisher.waiting.pop_front();
      ++publisher.in_flight;
      lock.unlock();
      const std::string& topic = next.status ? publisher.status_topic : publisher.record_topic;
      const int sent = mosquitto_publish(publisher.client.get(), nullptr, topic.c_str(),
                                         static_cast<int>(next.payload.size()), next.payload.data(), 1, next.status);
      lock.lock();
      // Not taken (the connection went that moment): back to the front, to go first next time.
      // (While it reconnects the library keeps what it did take, and sends it when it is back.)
      if (sent != MOSQ_ERR_SUCCESS && sent != MOSQ_ERR_NO_CONN) {
        --publisher.in_flight;
        publisher.waiting.push_front(next);
        break;
      }
    }
  }
}

// "12.5", "null": a JSON number with the digits of the results file.
std::string json_number(const std::optional<double>& value) {
  return value ? format_number(*value) : "null";
}

}  // namespace

std::optional<mqtt_settings> read_mqtt_settings(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains("mqtt_settings")) return std::nullopt;
  lookup_object(config, "mqtt_settings");
  mqtt_settings settings;
  read_url(lookup_string(config, url_key), settings);
  settings.topic = optional_string(config, "topic").value_or("kalmeno/" + host_name());
  if (settings.topic.empty() || settings.topic.find_first_of("#+") != std::string::npos ||
      settings.topic.ends_with('/')) {
    fail_setting("mqtt_settings/topic",
                 "должно быть началом имени темы без «#», «+» и «/» в конце, например \"kalmeno/стенд1\", указано " +
                     quote_value(settings.topic));
  }
  settings.username = optional_string(config, "username");
  if (config["mqtt_settings"].contains("password")) {
    // Its value is never shown, also when it is not a text.
    if (!config["mqtt_settings"]["password"].is_string())
      fail_setting("mqtt_settings/password", "должно быть текстом в кавычках");
    settings.password = config["mqtt_settings"]["password"].get<std::string>();
  }
  settings.ca_file = optional_string(config, "ca_file");
  return settings;
}

publisher_ptr start_publisher(const mqtt_settings& settings, int unit, std::size_t bound) {
  publisher_ptr publisher(new mqtt_publisher);
  publisher->settings = settings;
  publisher->record_topic = fmt::format("{}/{}/record", settings.topic, unit);
  publisher->status_topic = fmt::format("{}/{}/status", settings.topic, unit);
  publisher->bound = bound;
  publisher->client = make_client(*publisher, unit, publisher.get());
  publisher->sender = std::thread(send_messages, std::ref(*publisher));
  return publisher;
}

void publisher_closer::operator()(mqtt_publisher* publisher) const {
  publish_status(*publisher, "stopped");
  {
    std::unique_lock lock(publisher->mutex);
    publisher->wake.wait_for(lock, closing_patience, [&] {
      return !publisher->connected || (publisher->waiting.empty() && publisher->in_flight == 0);
    });
    publisher->stopping = true;
    publisher->wake.notify_all();
  }
  publisher->sender.join();
  // An orderly DISCONNECT, sent before the library's thread ends: the broker keeps the last will.
  mosquitto_disconnect(publisher->client.get());
  mosquitto_loop_stop(publisher->client.get(), false);
  delete publisher;
}

void publish_status(mqtt_publisher& publisher, std::string_view status) {
  const std::lock_guard lock(publisher.mutex);
  publisher.waiting.push_back({true, std::string(status)});
  publisher.wake.notify_all();
}

void publish_record(mqtt_publisher& publisher, std::string message) {
  const std::lock_guard lock(publisher.mutex);
  auto& waiting = publisher.waiting;
  if (waiting.size() + publisher.in_flight >= publisher.bound) {
    // The oldest record goes; a status never does.
    const auto oldest = std::find_if(waiting.begin(), waiting.end(), [](const auto& each) { return !each.status; });
    if (oldest != waiting.end()) waiting.erase(oldest);
    if (publisher.dropped++ == 0) {
      publisher.lines.push_back(
          fmt::format("MQTT: брокер недоступен так долго, что записи не помещаются в память ({}): "
                      "самые старые отбрасываются; в файле результатов есть все.",
                      publisher.bound));
    }
  }
  waiting.push_back({false, std::move(message)});
  publisher.wake.notify_all();
}

std::vector<std::string> take_publisher_lines(mqtt_publisher& publisher) {
  const std::lock_guard lock(publisher.mutex);
  return std::exchange(publisher.lines, {});
}

std::size_t count_unsent_records(mqtt_publisher& publisher) {
  const std::lock_guard lock(publisher.mutex);
  return publisher.waiting.size() + publisher.in_flight;
}

std::string record_message(const cycle& reading, int unit, const std::string& file_name, const column_titles& titles) {
  nlohmann::json texts = {{"time", format_iso_time(reading.time)},
                          {"unit", unit},
                          {"file", file_name},
                          {"titles", {titles[1], titles[2], titles[3]}}};
  std::string message = texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  message.pop_back();  // the closing brace: the numbers follow, written as the results file holds them
  for (const auto& [name, numbers] :
       {std::pair{"currents", std::array{reading.measured[0], reading.measured[1], reading.measured[2]}},
        std::pair{"values", std::array{reading.values[0], reading.values[1], reading.values[2]}}}) {
    message += fmt::format(",\"{}\":[{},{},{}]", name, json_number(numbers[0]), json_number(numbers[1]),
                           json_number(numbers[2]));
  }
  return message + "}";
}
