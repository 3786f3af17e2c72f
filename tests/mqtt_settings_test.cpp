// The section mqtt_settings of config.json: what is refused at the start, and how it is said
// (naming the key, never showing a password, never a control character).
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cerrno>

#include "mqtt/mqtt.h"
#include "settings/lookup.h"
#include "support.h"
#include "text/text.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

nlohmann::json with_mqtt(const nlohmann::json& section) {
  return {{"mqtt_settings", section}};
}

// The message read_mqtt_settings gives for `section`, or "no failure".
std::string refusal_of(const nlohmann::json& section) {
  return failure_of([&] { read_mqtt_settings(with_mqtt(section)); });
}

TEST(MqttSettings, AGoodSectionGivesTheBrokerTheTopicAndTheLogin) {
  const temp_dir dir = make_temp_dir();
  write_file(*dir / "ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::optional<mqtt_settings> settings =
      read_mqtt_settings(with_mqtt({{"url", "mqtts://broker.plant-1.local"},
                                    {"topic", "завод/стенд 1"},
                                    {"username", "logger"},
                                    {"password", "secret"},
                                    {"ca_file", (*dir / "ca.crt").string()}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->host, "broker.plant-1.local");
  EXPECT_EQ(settings->port, 8883);
  EXPECT_TRUE(settings->tls);
  EXPECT_EQ(settings->topic, "завод/стенд 1");
  EXPECT_EQ(settings->password, "secret");
  EXPECT_EQ(broker_text(*settings), "mqtts://broker.plant-1.local:8883");
  EXPECT_FALSE(read_mqtt_settings(nlohmann::json{{"other", 1}}));
}

// The complete example section is usable as it stands, but for the certificate file, which is the
// plant's own.
TEST(MqttSettings, TheExampleSectionIsCompleteAndUsable) {
  const temp_dir dir = make_temp_dir();
  write_file(*dir / "ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  nlohmann::json example = nlohmann::json::parse(read_file(fs::path(SOURCE_DIR) / "examples/config-mqtt.json"));
  for (const char* key : {"url", "topic", "username", "password", "ca_file"}) {
    EXPECT_TRUE(example["mqtt_settings"].contains(key)) << key;
  }
  example["mqtt_settings"]["ca_file"] = (*dir / "ca.crt").string();
  const std::optional<mqtt_settings> settings = read_mqtt_settings(example);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->tls);
  EXPECT_NO_THROW(check_module_settings(parse_configuration(example.dump()), {{1, true, false}}, true));
}

// A url, a topic or a login that cannot be used is refused naming its key; a password is never shown.
TEST(MqttSettings, WhatCannotBeUsedIsRefusedNamingTheKey) {
  const std::string too_long(65525, 'a');
  const struct {
    nlohmann::json section;
    std::string message;
  } cases[] = {
      {{{"url", "mqtt://user:secret@broker"}},
       "config.json: mqtt_settings/url: имя пользователя и пароль в адресе не указываются (поэтому адрес здесь не "
       "показан); укажите их в mqtt_settings/username и mqtt_settings/password, а в url оставьте "
       "mqtt://адрес[:порт]"},
      {{{"url", "mqtt://bro\x1b[2Jker\nMQTT: forged"}},
       "config.json: mqtt_settings/url: должно быть вида mqtt://адрес[:порт] или mqtts://адрес[:порт], указано "
       "\"mqtt://bro\xEF\xBF\xBD[2Jker\xEF\xBF\xBDMQTT: forged\""},
      {{{"url", "mqtt://broker:0"}},
       "config.json: mqtt_settings/url: должно быть вида mqtt://адрес[:порт] или mqtts://адрес[:порт], указано "
       "\"mqtt://broker:0\""},
      {{{"url", "mqtt://broker"}, {"password", "secret"}},
       "config.json: mqtt_settings/password: указан без mqtt_settings/username: пароль передаётся только с именем"},
      {{{"url", "mqtt://broker"}, {"username", "u"}, {"password", 12345}},
       "config.json: mqtt_settings/password: должно быть текстом в кавычках"},
      {{{"url", "mqtt://broker"},
        {"topic",
         "a/\x01"
         "b"}},
       "config.json: mqtt_settings/topic: управляющие символы не допускаются; нужно начало имени темы, например "
       "\"kalmeno/стенд1\", указано \"a/\xEF\xBF\xBD"
       "b\""},
      {{{"url", "mqtt://broker"}, {"topic", "a/\xEF\xB7\x90"}},
       "config.json: mqtt_settings/topic: символы-«несимволы» Юникода (например, U+FDD0, U+FFFF) не допускаются; "
       "нужно начало имени темы, например \"kalmeno/стенд1\", указано \"a/\xEF\xB7\x90\""},
      {{{"url", "mqtt://broker"}, {"topic", "a/+/b"}},
       "config.json: mqtt_settings/topic: «#» и «+» в имени темы не допускаются; нужно начало имени темы, например "
       "\"kalmeno/стенд1\", указано \"a/+/b\""},
      {{{"url", "mqtt://broker"}, {"topic", "a/"}},
       "config.json: mqtt_settings/topic: «/» в конце не допускается; нужно начало имени темы, например "
       "\"kalmeno/стенд1\", указано \"a/\""},
      {{{"url", "mqtt://broker"}, {"topic", too_long}},
       "config.json: mqtt_settings/topic: слишком длинное: вместе с «/<модуль>/record» больше 65535 байт; нужно "
       "начало имени темы, например \"kalmeno/стенд1\", указано \"" +
           std::string(40, 'a') + "…\""},
  };
  for (const auto& c : cases) {
    const std::string message = refusal_of(c.section);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
  // The longest topic that fits still does, with the longest module suffix.
  EXPECT_EQ(refusal_of({{"url", "mqtt://broker"}, {"topic", std::string(65524, 'a')}}), "no failure");
}

// A certificate file that TLS could not use is refused at the start, saying why: mqtts:// never
// goes on without it.
TEST(MqttSettings, ACertificateFileThatCannotBeUsedIsRefusedSayingWhy) {
  const temp_dir dir = make_temp_dir();
  fs::create_directory(*dir / "folder");
  write_file(*dir / "key.txt", "not a certificate\n");
  const std::string prefix = "config.json: mqtt_settings/ca_file: ";
  const auto refusal_for = [&](const std::string& ca_file) {
    return refusal_of({{"url", "mqtts://127.0.0.1"}, {"ca_file", ca_file}});
  };
  EXPECT_EQ(refusal_for(""), prefix + "пусто; укажите файл сертификата центра (PEM) или уберите ключ");
  const struct {
    fs::path file;
    std::string problem;
  } cases[] = {
      {*dir / "missing.crt", "нет такого файла"},
      {*dir / "folder", "это папка, а не файл"},
      {*dir / "key.txt", "это не сертификат в формате PEM (нет строки -----BEGIN CERTIFICATE-----)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_for(c.file.string()), prefix + c.problem + ": " + quote_value(c.file.string()));
  }
#ifndef _WIN32
  fs::create_symlink(*dir / "gone.crt", *dir / "dangling.crt");
  EXPECT_EQ(refusal_for((*dir / "dangling.crt").string()),
            prefix + "нет такого файла: " + quote_value((*dir / "dangling.crt").string()));
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file without read permission: that case needs another user";
  write_file(*dir / "locked.crt", "-----BEGIN CERTIFICATE-----\n");
  chmod((*dir / "locked.crt").c_str(), 0);
  EXPECT_EQ(refusal_for((*dir / "locked.crt").string()),
            prefix + "нет прав доступа: " + quote_value((*dir / "locked.crt").string()));
#endif
}

// What the broker or the network did is said in words, never as a bare number.
TEST(MqttSettings, FailuresOfTheBrokerAreSaidInWords) {
  const struct {
    int code;
    int error;
    std::string said;
  } cases[] = {
      {MOSQ_ERR_EAI, 0, "адрес брокера не найден (проверьте имя в mqtt_settings/url)"},
      {MOSQ_ERR_ERRNO, 0, "брокер закрыл соединение, не ответив по протоколу MQTT"},
      {MOSQ_ERR_ERRNO, ECONNREFUSED, "в соединении отказано"},
      {MOSQ_ERR_PROTOCOL, 0, "на этом адресе отвечают не по протоколу MQTT"},
      {MOSQ_ERR_CONN_LOST, 0, "соединение потеряно"},
      {MOSQ_ERR_KEEPALIVE, 0, "брокер не отвечает"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_mqtt(c.code, c.error), c.said) << c.code;
  EXPECT_NE(describe_mqtt(MOSQ_ERR_TLS, 0).find("TLS"), std::string::npos);
}

}  // namespace

// Sparkplug B is chosen by `payload`, with the group and the node named or taken by default; each
// name that cannot be a part of a topic, and a Sparkplug key without Sparkplug, is refused naming it.
TEST(MqttSettings, SparkplugIsChosenByPayloadAndItsNamesAreChecked) {
  const nlohmann::json url = "mqtt://127.0.0.1";
  const std::optional<mqtt_settings> plain = read_mqtt_settings(with_mqtt({{"url", url}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload, mqtt_settings::payload_kind::json);
  const std::optional<mqtt_settings> named = read_mqtt_settings(with_mqtt(
      {{"url", url}, {"payload", "sparkplug_b"}, {"group_id", "цех1"}, {"edge_node_id", "стенд-2"},
       {"primary_host_id", "scada"}}));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->payload, mqtt_settings::payload_kind::sparkplug_b);
  EXPECT_EQ(named->group_id, "цех1");
  EXPECT_EQ(named->edge_node_id, "стенд-2");
  EXPECT_EQ(named->primary_host_id, "scada");
  const std::optional<mqtt_settings> defaults =
      read_mqtt_settings(with_mqtt({{"url", url}, {"payload", "sparkplug_b"}}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->group_id, "kalmeno");
  EXPECT_FALSE(defaults->edge_node_id.empty());
  EXPECT_FALSE(defaults->primary_host_id);

  const struct {
    nlohmann::json section;
    std::string message;
  } cases[] = {
      {{{"url", url}, {"payload", "protobuf"}},
       "config.json: mqtt_settings/payload: должно быть \"json\" (сообщения программы) или \"sparkplug_b\" "
       "(Sparkplug B), указано \"protobuf\""},
      {{{"url", url}, {"group_id", "цех1"}},
       "config.json: mqtt_settings/group_id: указан без \"payload\": \"sparkplug_b\""},
      {{{"url", url}, {"payload", "sparkplug_b"}, {"group_id", "цех/1"}},
       "config.json: mqtt_settings/group_id: «/» в имени не допускается; нужно имя без «/», «+» и «#», например "
       "\"цех1\", указано \"цех/1\""},
      {{{"url", url}, {"payload", "sparkplug_b"}, {"edge_node_id", "node+"}},
       "config.json: mqtt_settings/edge_node_id: «#» и «+» в имени темы не допускаются; нужно имя без «/», «+» и "
       "«#», например \"цех1\", указано \"node+\""},
      {{{"url", url}, {"payload", "sparkplug_b"}, {"primary_host_id", ""}},
       "config.json: mqtt_settings/primary_host_id: пусто; нужно имя без «/», «+» и «#», например \"цех1\", "
       "указано \"\""},
      {{{"url", url}, {"payload", "sparkplug_b"}, {"edge_node_id", 5}},
       "config.json: mqtt_settings/edge_node_id: должно быть текстом в кавычках, указано 5"},
  };
  for (const auto& each : cases) EXPECT_EQ(refusal_of(each.section), each.message) << each.section.dump();
}
