/*
 * Builds a configured libmosquitto client from a client_plan and puts result codes into Russian
 * for the operator. make_client passes each checked set-up result to check_set_up, which throws on
 * failure with text from describe_mqtt; the owning pointer then destroys the half-made client.
 * Nothing connects here: the caller gets a client whose will, login, TLS and callbacks are already
 * in place.
 */
#include "mqtt/client.h"

#include <fmt/core.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "mqtt/mqtt.h"
#include "platform/platform.h"
#include "text/text.h"

namespace {

void initialise_library_once() {
  // The library must be initialised before its other calls; call_once makes concurrent first
  // callers wait until that is done.
  static std::once_flag initialised;
  std::call_once(initialised, [] { mosquitto_lib_init(); });
}

// Throws when a set-up call of the client failed: the client is not used with less than was asked.
void check_set_up(int code, std::string_view what) {
  if (code == MOSQ_ERR_SUCCESS) return;
  throw std::runtime_error(fmt::format("MQTT: {} не удалось ({}); публикация не начата", what,
                                       describe_mqtt(code, code == MOSQ_ERR_ERRNO ? errno : 0)));
}

}  // namespace

// `error` counts only for MOSQ_ERR_ERRNO; for other codes errno may be left over from something
// unrelated, so it is ignored.
std::string describe_mqtt(int code, int error) {
  switch (code) {
    case MOSQ_ERR_CONN_REFUSED:
      return "брокер отказал в подключении";
    case MOSQ_ERR_AUTH:
      return "неверное имя пользователя или пароль";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return "защищённое соединение (TLS) не установлено: сертификат брокера не принят (просрочен, выдан другим "
             "центром или не на этот адрес) или на этом порту нет TLS";
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
      return "соединение потеряно";
    case MOSQ_ERR_KEEPALIVE:
      return "брокер не отвечает";
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
      return "адрес брокера не найден (проверьте имя в mqtt_settings/url)";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
      return "на этом адресе отвечают не по протоколу MQTT";
    case MOSQ_ERR_NOMEM:
      return "не хватает памяти";
    case MOSQ_ERR_ERRNO:
      // With errno 0 there is no system error to describe, so this case needs words of its own.
      if (error == 0) return "брокер закрыл соединение, не ответив по протоколу MQTT";
      return describe(errno_code(error));
    default:
      return fmt::format("ошибка MQTT {}", code);
  }
}

// These codes are numbered apart from the MOSQ_ERR ones: 5 is a rejected login here but
// MOSQ_ERR_CONN_REFUSED there, so the two describers are not interchangeable.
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

// Codes not listed count as taken: MOSQ_ERR_NO_CONN gives true, and handing that message over
// again would send it twice.
bool publish_taken(int code) {
  return code != MOSQ_ERR_INVAL && code != MOSQ_ERR_MALFORMED_UTF8 && code != MOSQ_ERR_PAYLOAD_SIZE &&
         code != MOSQ_ERR_OVERSIZE_PACKET && code != MOSQ_ERR_NOMEM && code != MOSQ_ERR_QOS_NOT_SUPPORTED &&
         code != MOSQ_ERR_NOT_SUPPORTED;
}

client_ptr make_client(const client_plan& plan) {
  initialise_library_once();
  // A broker drops an existing client when another connects under its id, hence the random suffix,
  // cut to 32 bits and zero-padded: 0x2a becomes 0000002a.
  const std::string id =
      fmt::format("kalmeno-{}-{}-{:08x}", host_name(), plan.unit, static_cast<std::uint32_t>(unpredictable_number()));
  // `true` asks for a clean session. The context is kept as a bare pointer, so it must outlive the
  // client.
  client_ptr client(mosquitto_new(id.c_str(), true, plan.context));
  if (!client) throw std::runtime_error("MQTT: клиент не создан: " + describe(errno_code(errno)));
  // The will travels inside the CONNECT packet, so it has to be set before connecting; the 1 is
  // its QoS.
  check_set_up(mosquitto_will_set(client.get(), plan.will_topic.c_str(), static_cast<int>(plan.will_payload.size()),
                                  plan.will_payload.data(), 1, plan.will_retained),
               "последняя воля");
  const mqtt_settings& settings = *plan.settings;
  // A password without a username is ignored; a username without a password is sent alone.
  if (settings.username) {
    check_set_up(mosquitto_username_pw_set(client.get(), settings.username->c_str(),
                                           settings.password ? settings.password->c_str() : nullptr),
                 "имя пользователя и пароль");
  }
  if (settings.tls) {
    if (settings.ca_file) {
      check_set_up(mosquitto_tls_set(client.get(), settings.ca_file->c_str(), nullptr, nullptr, nullptr, nullptr),
                   "защищённое соединение (TLS) с сертификатом из mqtt_settings/ca_file");
    } else {
      check_set_up(mosquitto_int_option(client.get(), MOSQ_OPT_TLS_USE_OS_CERTS, 1),
                   "защищённое соединение (TLS) с сертификатами системы");
    }
    // The 1 demands verification of the broker's certificate; the nulls leave TLS version and
    // ciphers at the library's defaults.
    check_set_up(mosquitto_tls_opts_set(client.get(), 1, nullptr, nullptr), "проверка сертификата брокера");
  }
  mosquitto_connect_callback_set(client.get(), plan.on_connect);
  mosquitto_publish_callback_set(client.get(), plan.on_publish);
  if (plan.on_message) mosquitto_message_callback_set(client.get(), plan.on_message);
  return client;
}
