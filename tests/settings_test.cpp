/*
 * Checks how settings travel from the text of config.json to the values a recording uses, and the
 * exact Russian message given when they cannot. The first tests work on bare JSON: typed lookups
 * by a key path with slashes, then parsing of text, then reading the file from the current folder.
 * The later ones go through parse_configuration, which turns the text into a configuration, and
 * then ask which sections a module or a named link gets. Failing input is mostly kept in tables
 * whose rows pair it with the whole expected message, so a change of wording in the program has to
 * be repeated here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "settings/lookup.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support.h"
#include "text/text.h"

namespace {

// Parsed once, before any test runs, and never changed, so the tests can share it. Its values sit
// on the edges of the rules: 65535 and 65536 around the 16-bit limit, 10.0 as a whole number
// written with a fraction, true and "7" as values that are not numbers in JSON although they could
// be converted to one.
const nlohmann::json sample = parse_config(R"({
  "connection_settings": {"tcp_settings": {"ipv4_address": "10.0.0.5", "port": 502, "extra": [1, 2]}},
  "holding_configuration": {"ch1_update_period_ms": 65535, "ch2_update_period_ms": 65536,
                            "ch3_update_period_ms": -1, "ch1_average_range": 10.0,
                            "ch2_average_range": true, "ch3_average_range": "7"},
  "current_sensors": {"sensor1": {"min_range": 1e3, "max_range": -40, "units": 5, "value": "T"}},
  "unlisted": {"anything": null}
})");

TEST(Settings, LookupsGiveTheValueAtTheKeyPath) {
  EXPECT_EQ(lookup_string(sample, "connection_settings/tcp_settings/ipv4_address"), "10.0.0.5");
  // The last two arguments are the allowed range, both ends included: the register lookup below
  // accepts 65535 itself, and its messages give the range as 0 to 65535.
  EXPECT_EQ(lookup_integer(sample, "connection_settings/tcp_settings/port", 1, 65535), 502);
  EXPECT_EQ(lookup_register_value(sample, "holding_configuration/ch1_update_period_ms"), 65535);
  // JSON stores 1e3 as floating point and -40 as an integer; lookup_number has to accept both
  // kinds, while the integer lookups refuse even 10.0.
  EXPECT_EQ(lookup_number(sample, "current_sensors/sensor1/min_range"), 1000.0);
  EXPECT_EQ(lookup_number(sample, "current_sensors/sensor1/max_range"), -40.0);
  EXPECT_TRUE(lookup_object(sample, "connection_settings").is_object());
}

// Covers a missing key, a path that goes on below a plain value, a wrong type and a value out of
// range. A path through a value, such as ipv4_address/deeper, counts as a missing key and not as a
// wrong type.
TEST(Settings, FailuresNameTheFileTheKeyPathAndTheProblem) {
  const struct {
    // The rows' lambdas capture nothing: sample is at namespace scope, so they can use it
    // directly.
    std::function<void()> lookup;
    // The whole message, with the offending value quoted as JSON writes it: 10.0 keeps its
    // fraction and "7" its quotes, so the reader can see why a value that looks right was refused.
    std::string message;
  } cases[] = {
      {[] { lookup_integer(sample, "connection_settings/rtu_settings/baud_rate", 1, 10); },
       "config.json: connection_settings/rtu_settings/baud_rate: нет такого ключа"},
      {[] { lookup_string(sample, "connection_settings/tcp_settings/ipv4_address/deeper"); },
       "config.json: connection_settings/tcp_settings/ipv4_address/deeper: нет такого ключа"},
      {[] { lookup_integer(sample, "connection_settings/tcp_settings/ipv4_address", 1, 10); },
       "config.json: connection_settings/tcp_settings/ipv4_address: должно быть целым числом от 1 до 10, указано "
       "\"10.0.0.5\""},
      {[] { lookup_register_value(sample, "holding_configuration/ch2_update_period_ms"); },
       "config.json: holding_configuration/ch2_update_period_ms: должно быть целым числом от 0 до 65535, указано "
       "65536"},
      {[] { lookup_register_value(sample, "holding_configuration/ch3_update_period_ms"); },
       "config.json: holding_configuration/ch3_update_period_ms: должно быть целым числом от 0 до 65535, указано -1"},
      {[] { lookup_register_value(sample, "holding_configuration/ch1_average_range"); },
       "config.json: holding_configuration/ch1_average_range: должно быть целым числом от 0 до 65535, указано 10.0"},
      {[] { lookup_register_value(sample, "holding_configuration/ch2_average_range"); },
       "config.json: holding_configuration/ch2_average_range: должно быть целым числом от 0 до 65535, указано true"},
      {[] { lookup_register_value(sample, "holding_configuration/ch3_average_range"); },
       "config.json: holding_configuration/ch3_average_range: должно быть целым числом от 0 до 65535, указано \"7\""},
      {[] { lookup_string(sample, "current_sensors/sensor1/units"); },
       "config.json: current_sensors/sensor1/units: должно быть текстом в кавычках, указано 5"},
      {[] { lookup_number(sample, "current_sensors/sensor1/value"); },
       "config.json: current_sensors/sensor1/value: должно быть числом, указано \"T\""},
      {[] { lookup_number(sample, "holding_configuration/ch2_average_range"); },
       "config.json: holding_configuration/ch2_average_range: должно быть числом, указано true"},
      // A number without a sign in the file is read as unsigned: the lower bound holds for it too.
      {[] { lookup_integer(parse_config(R"({"port": 0})"), "port", 1, 65535); },
       "config.json: port: должно быть целым числом от 1 до 65535, указано 0"},
      {[] { lookup_object(sample, "connection_settings/tcp_settings/port"); },
       "config.json: connection_settings/tcp_settings/port: должен быть разделом в фигурных скобках { }"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.lookup), c.message);
}

TEST(Settings, ValuesInMessagesAreCutShortAndShowNoControlCharacters) {
  // The second value mixes five control characters with plain text: escape, carriage return, line
  // feed, delete and U+0085. The last takes two bytes in UTF-8, so a filter working byte by byte
  // would not give the single mark expected for it below.
  const nlohmann::json doc = {{"long", std::string(100000, '7')}, {"escape", "\x1b[31mred\r\n\x7f\u0085"}};
  // Of the 100000 sevens 40 are kept, and the ellipsis goes inside the closing quote.
  EXPECT_EQ(failure_of([&] { lookup_number(doc, "long"); }),
            "config.json: long: должно быть числом, указано \"" + std::string(40, '7') + "…\"");
  // One replacement mark per control character: one before "[31mred" and four after it. The
  // printable rest of the escape sequence stays, harmless to a terminal once its first character
  // is gone.
  EXPECT_EQ(failure_of([&] { lookup_number(doc, "escape"); }),
            "config.json: escape: должно быть числом, указано \"\uFFFD[31mred\uFFFD\uFFFD\uFFFD\uFFFD\"");
}

TEST(Settings, ReadConfigParsesTheFileAfreshOnEveryCall) {
  const temp_dir dir = make_temp_dir();
  // read_config takes no path and looks in the current folder, so the test needs an empty one of
  // its own. The object is named so that it lives to the end of the test; an unnamed one would be
  // destroyed at the end of this line.
  const working_dir inside = enter_dir(*dir);
  // Has to come before the first write_file, while the folder is still empty. The expected folder
  // is taken from current_path() because its spelling can differ from *dir, for instance when the
  // temporary folder is reached through a symbolic link.
  EXPECT_EQ(failure_of([] { read_config(); }), "config.json: файл не найден в папке " + fs::current_path().string());

  write_file("config.json", R"({"a": 1})");
  EXPECT_EQ(read_config()["a"], 1);
  write_file("config.json", "\xEF\xBB\xBF{\"a\": 2}");  // Notepad's UTF-8 with a byte-order mark
  // Getting 2 here shows two things at once: the earlier result 1 was not kept, and the three
  // bytes of the mark were skipped before parsing.
  EXPECT_EQ(read_config()["a"], 2);
}

// The advice that ends each message about a wrong encoding, kept in one place for the rows below.
const std::string save_as_utf8 =
    "сохраните его в кодировке UTF-8 (в Блокноте: «Файл» → «Сохранить как», «Кодировка»: UTF-8)";

// Lines and columns count from 1, and columns count characters, not bytes: in the row with "Имя"
// the escape character is the 21st character although the Cyrillic letters before it take two
// bytes each. A byte-order mark is not counted either: in "{} trailing" the parser stops at the
// "a", column 6, because "tr" could still begin "true".
TEST(Settings, ContentThatIsNotUtf8JsonIsRefusedWithItsPlace) {
  const struct {
    // Raw bytes as they would stand in the file, so a row may hold text that is not valid UTF-8.
    std::string text;
    // The quoted text ends where parsing stopped, shows line breaks as ⏎ without the indentation
    // after them, and is cut at the front when long: for the hundred x's the ellipsis, 36 x's and
    // the three characters `" 1` make 40.
    std::string message;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\": 2 x\n}",
       "config.json: строка 3, столбец 10: ошибка в записи JSON в конце текста «{ ⏎ \"a\": 1, ⏎ \"b\": 2 x»; проверьте "
       "кавычки, запятые и скобки"},
      // A comma missing at the end of a line shows with the next line's first word.
      {"{\n    \"a\": 1\n    \"b\": 2\n}\n",
       "config.json: строка 3, столбец 7: ошибка в записи JSON в конце текста «{ ⏎ \"a\": 1 ⏎ \"b\"»; проверьте "
       "кавычки, запятые и скобки"},
      {R"({"a": )",
       "config.json: строка 1, столбец 6: текст обрывается после «{\"a\":»: не хватает закрывающей кавычки или скобки"},
      {"{\"Имя\": \"значение\" \"\x1b[31m\"}",
       "config.json: строка 1, столбец 21: ошибка в записи JSON в конце текста «{\"Имя\": \"значение\" \"\uFFFD»; "
       "проверьте кавычки, запятые и скобки"},
      {"{\"a\": \"" + std::string(100, 'x') + "\" 1}",
       "config.json: строка 1, столбец 110: ошибка в записи JSON в конце текста «…" + std::string(36, 'x') +
           "\" 1»; проверьте кавычки, запятые и скобки"},
      {"\xEF\xBB\xBF{} trailing",
       "config.json: строка 1, столбец 6: ошибка в записи JSON в конце текста «{} tra»; "
       "проверьте кавычки, запятые и скобки"},
      {"", "config.json: файл пуст; настройки записываются в нём в фигурных скобках { }, как в примере config.json"},
      {" \r\n\t",
       "config.json: файл пуст; настройки записываются в нём в фигурных скобках { }, как в примере config.json"},
      {R"({"a": 1222E2222})", "config.json: число в файле слишком велико: наибольшее допустимое около 1.8e308"},
      // "Температура" saved by an older Notepad in Windows-1251
      {"{\n\"value\": \"\xD2\xE5\xEC\xEF\"}",
       "config.json: строка 2, столбец 11: файл сохранён не в кодировке UTF-8 "
       "(возможно, в Windows-1251); " +
           save_as_utf8},
      {"\xFF\xFE{\0\"\0", "config.json: файл сохранён в кодировке UTF-16; " + save_as_utf8},
      {"\xFE\xFF\0{\0\"", "config.json: файл сохранён в кодировке UTF-16; " + save_as_utf8},
      {"{\"a\": \"\xED\xA0\x80\"}",
       "config.json: строка 1, столбец 8: файл сохранён не в кодировке UTF-8 "
       "(возможно, в Windows-1251); " +
           save_as_utf8},
  };
  // The input is printed on a mismatch, since the rows have no names to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { parse_config(c.text); }), c.message) << c.text;
}

TEST(Settings, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  // The braces, key and quotes around the x's take 9 bytes, so this file has max_config_size - 1
  // bytes, just under the limit.
  write_file("config.json", "{\"a\": \"" + std::string(max_config_size - 10, 'x') + "\"}");
  EXPECT_EQ(read_config()["a"].get<std::string>().size(), max_config_size - 10);
  // The same 9 bytes on top of max_config_size x's put this file over the limit. It is still
  // well-formed JSON, so size is the one reason to refuse it.
  write_file("config.json", "{\"a\": \"" + std::string(max_config_size, 'x') + "\"}");
  EXPECT_EQ(failure_of([] { read_config(); }), "config.json: файл больше 1048576 байт: это не файл настроек");

#ifndef _WIN32
  // These need symbolic links, /dev/zero and named pipes, hence the exclusion of Windows. Neither
  // special file may be read to find out what it is: /dev/zero never ends, and a pipe without a
  // writer would block.
  const struct {
    // Puts something other than a regular file at config.json. An ASSERT inside such a lambda
    // leaves the lambda alone, not the test, so the loop would go on to read_config.
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {[] { fs::create_directory("config.json"); }, "config.json: это папка, а не файл"},
      {[] { fs::create_symlink("/dev/zero", "config.json"); },
       "config.json: это не обычный файл (устройство, канал или сокет)"},
      {[] { ASSERT_EQ(mkfifo("config.json", 0600), 0); },  // nobody writes to it: opening must not wait
       "config.json: это не обычный файл (устройство, канал или сокет)"},
  };
  for (const auto& c : cases) {
    // The name must be free before make runs: the first round finds the oversized file there,
    // later ones the previous row's object. For the symbolic link this removes the link and leaves
    // /dev/zero alone.
    fs::remove_all("config.json");
    c.make();
    EXPECT_EQ(failure_of([] { read_config(); }), c.message);
  }
#endif
}

// The modules of the two-module example, and modules of several on a bus.
const module first{1, true, true};
// Neither constant gives the link name that the link tests pass as a fourth value, so their own
// sections are looked for under the top-level modules key and not under links.
const module second{2, true, true};

// The two-module example: module 2 has its own sensors and holding values, module 1 the top-level
// ones, and the dialogue always the top level's; both pass the check made before a bus is opened.
TEST(ModuleSettings, TheTwoModuleExampleGivesEachModuleItsOwnSections) {
  // Reads the example file from the source tree, so editing that file can break the checks below,
  // which rely on its sensor names and holding values.
  const configuration example =
      parse_configuration(read_file(fs::path(SOURCE_DIR) / "examples/config-two-modules.json"));
  // The last argument asks for the holding values to be checked along with the sensors.
  EXPECT_NO_THROW(check_module_settings(example, {first, second}, true));
  EXPECT_EQ(use(settings_of(example, first).sensor_section).path, "current_sensors");
  // The path shows where the section was found: module 2 has an entry under modules, while module
  // 1 falls back to the top level.
  EXPECT_EQ(use(settings_of(example, second).sensor_section).path, "modules/2/current_sensors");
  EXPECT_EQ(use(use(settings_of(example, second).sensor_section).names)[0].value, "Уровень");
  // The id is 2 again, but with both flags false the names are those of module 1, that is the top
  // level's. The id alone therefore does not decide which section is used.
  EXPECT_EQ(use(use(settings_of(example, {2, false, false}).sensor_section).names)[0].value,
            use(use(settings_of(example, first).sensor_section).names)[0].value)
      << "the dialogue's";
  // Holds as long as the example gives the two modules different first holding values; with equal
  // ones a wrong fallback to the top level could not be noticed.
  EXPECT_NE(use(use(settings_of(example, second).holding)[0]), use(use(settings_of(example, first).holding)[0]));
}

// A key of `modules` that is not a module id written as plain digits is refused, naming it (else
// module 2's file would be titled and scaled with the top-level sensors); an id that does not
// record now is allowed. A module's section that is not a section says so.
TEST(ModuleSettings, KeysThatAreNotPlainModuleIdsAreRefusedNamingThem) {
  const nlohmann::json example = parse_config(read_file(fs::path(SOURCE_DIR) / "examples/config-two-modules.json"));
  // Writes the edited JSON back to text and parses it again, so each change takes the same way in
  // as the contents of a file.
  const auto check = [](const nlohmann::json& config, bool holding) {
    check_module_settings(parse_configuration(config.dump()), {first, second}, holding);
  };
  // Spellings that a lenient number parser might take for 2, then a word, a negative number, the
  // neighbours of the range 1 to 247, and an empty key.
  for (const std::string key : {"02", " 2", "2.0", "abc", "-1", "0", "248", ""}) {
    nlohmann::json config = example;
    // Module 2's valid section is moved to the bad key, copied before the original is erased. With
    // its contents in order, the key itself is what has to be refused.
    config["modules"][key] = config["modules"]["2"];
    config["modules"].erase("2");
    EXPECT_EQ(failure_of([&] { check(config, false); }),
              "config.json: modules: ключ " + quote_value(key) +
                  " — не Modbus ID: ключами раздела служат номера модулей от 1 до 247, записанные цифрами без нулей "
                  "впереди, например \"2\"");
  }
  nlohmann::json other = example;
  // 247 is the highest id allowed, and it belongs to neither of the modules being checked.
  other["modules"]["247"] = other["modules"]["2"];
  EXPECT_NO_THROW(check(other, true));
  other["modules"]["2"]["current_sensors"] = 5;
  EXPECT_EQ(failure_of([&] { check(other, false); }),
            "модуль 2: config.json: modules/2/current_sensors: должен быть разделом в фигурных скобках { }");
  // A broken section that a recording does not need stands in nobody's way.
  other["modules"]["2"]["current_sensors"] = example["modules"]["2"]["current_sensors"];
  // The sensors were put right just before, which leaves the holding section as the one fault.
  other["modules"]["2"]["holding_configuration"] = "x";
  EXPECT_NO_THROW(check(other, false));
  // The same text passed with false, so parse_configuration does not throw for a broken section;
  // the fault comes out once the check needs that section.
  EXPECT_EQ(failure_of([&] { check(other, true); }),
            "модуль 2: config.json: modules/2/holding_configuration: должен быть разделом в фигурных скобках { }");
}

// A plant of two links: each module named by its link, with its own sections or the top level's;
// the one-link sections (connection_settings, modules) stand apart from them.
const std::string plant = R"({
  "current_sensors": {
    "sensor1": {"value": "T", "units": "C", "min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 100},
    "sensor2": {"value": "P", "units": "kPa", "min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 10},
    "sensor3": {"value": "F", "units": "m3/h", "min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 5}
  },
  "links": {
    "boiler": {"tcp_settings": {"ipv4_address": "10.0.0.11", "port": 502}, "modules": {"1": {}}, "period_seconds": 5},
    "line2": {"rtu_settings": {"serial_port": "/dev/ttyUSB0", "baud_rate": 9600},
              "modules": {"1": {}, "2": {"current_sensors": {
        "sensor1": {"value": "L", "units": "m", "min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 3},
        "sensor2": {"value": "P", "units": "kPa", "min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 10},
        "sensor3": {"value": "F", "units": "m3/h", "min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 5}
      }}}}
  }
})";

TEST(LinkSettings, EachLinkHasItsConnectionItsModulesAndItsPeriod) {
  const configuration config = parse_configuration(plant);
  // An empty list of names chooses every link; a list with names narrows the choice, and an
  // unknown name is an error.
  const auto links = chosen_links(config, {});
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].first, "boiler");
  EXPECT_EQ(links[0].second.tcp->address, "10.0.0.11");
  EXPECT_EQ(links[0].second.period_seconds, 5);
  EXPECT_EQ(links[1].second.rtu->serial_port, "/dev/ttyUSB0");
  // line2 leaves period_seconds out, which is allowed: the field then tests as false where
  // boiler's holds 5.
  EXPECT_FALSE(links[1].second.period_seconds);
  EXPECT_EQ(chosen_links(config, {"line2"}).front().first, "line2");
  EXPECT_EQ(failure_of([&] { chosen_links(config, {"line3"}); }), "config.json: links: нет связи \"line3\"");
  // as_seen_by_link puts the link's own connection where a one-link configuration has its
  // connection, leaving the other kind empty: boiler has a TCP port and no serial settings, line2
  // the reverse.
  EXPECT_EQ(as_seen_by_link(config, "boiler").tcp.value->port, 502);
  EXPECT_FALSE(as_seen_by_link(config, "boiler").rtu.value);
  EXPECT_EQ(as_seen_by_link(config, "line2").rtu.value->baud_rate, 9600);

  // Both links have a module with id 1, so an id is unique just within its link and the fourth
  // value tells the two apart.
  const module boiler1{1, true, true, "boiler"};
  const module line1{1, true, true, "line2"};
  const module line2{2, true, true, "line2"};
  // Holding values are left out of the check because plant has no holding_configuration at any
  // level; asking for them fails, as the boiler1 check below shows.
  EXPECT_NO_THROW(check_module_settings(config, {line1, line2}, false));
  EXPECT_EQ(use(settings_of(config, line1).sensor_section).path, "current_sensors");
  // line2's module 2 has sensors of its own and gets the path through its link. The modules
  // entered as {} in plant, on either link, use the top-level sensors instead.
  EXPECT_EQ(use(settings_of(config, line2).sensor_section).path, "links/line2/modules/2/current_sensors");
  EXPECT_EQ(use(settings_of(config, boiler1).sensor_section).path, "current_sensors");
  // The module is named by link and id, boiler-id1, since "module 1" would fit both links. The key
  // reported is the top-level one, where the search for holding values ended.
  EXPECT_EQ(failure_of([&] { check_module_settings(config, {boiler1}, true); }),
            "модуль boiler-id1: config.json: holding_configuration/ch1_update_period_ms: нет такого ключа");
  // No links section: a run of the one link never needs one.
  EXPECT_EQ(failure_of([] { chosen_links(parse_configuration("{}"), {}); }),
            "config.json: links: нет такого ключа или в разделе нет ни одной связи");
}

// Everything that would record half a plant by mistake is refused at the start, naming the key.
TEST(LinkSettings, WhatCannotBeRecordedIsRefusedNamingTheKey) {
  // The valid starting point of the rows below: each gets a copy with one thing spoiled, so the
  // expected problem has a single cause.
  const nlohmann::json good = parse_config(plant);
  nlohmann::json many_links = good;
  // 65 links added to plant's two make the 67 of the message, over the limit of 64. Each gets its
  // own port, 1000 to 1064, and one module; otherwise the rules on shared addresses or missing
  // modules could be the ones broken.
  for (int i = 0; i < 65; ++i) {
    many_links["links"]["l" + std::to_string(i)] = {{"tcp_settings", {{"ipv4_address", "10.0.1.1"}, {"port", 1000 + i}}},
                                                    {"modules", {{"1", nlohmann::json::object()}}}};
  }
  nlohmann::json many_modules = good;
  // Id 1 is already there and is overwritten with the same empty object, so the link ends with 33
  // modules, one over the limit of 32.
  for (int id = 1; id <= 33; ++id) many_modules["links"]["boiler"]["modules"][std::to_string(id)] = nlohmann::json::object();
  // Changes a copy and returns it, so good stays valid for the next row. The lambda captures by
  // reference and is used within this test alone.
  const auto changed = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json config = good;
    change(config);
    return config;
  };
  const struct {
    nlohmann::json config;
    // Written without the "config.json: " that both checks in the loop put in front.
    std::string problem;
  } cases[] = {
      {changed([](nlohmann::json& c) { c["links"] = 5; }), "links: должен быть разделом в фигурных скобках { }"},
      {changed([](nlohmann::json& c) { c["links"]["котёл"] = c["links"]["boiler"]; }),
       "links: имя связи \"котёл\" не подходит: от 1 до 32 латинских букв, цифр, «_» и «-»"},
      {changed([](nlohmann::json& c) { c["links"][std::string(33, 'a')] = c["links"]["boiler"]; }),
       "links: имя связи \"" + std::string(33, 'a') + "\" не подходит: от 1 до 32 латинских букв, цифр, «_» и «-»"},
      {changed([](nlohmann::json& c) { c["links"]["boiler"]["rtu_settings"] = c["links"]["line2"]["rtu_settings"]; }),
       "links/boiler: у связи должен быть ровно один из разделов tcp_settings и rtu_settings"},
      {changed([](nlohmann::json& c) { c["links"]["boiler"].erase("tcp_settings"); }),
       "links/boiler: у связи должен быть ровно один из разделов tcp_settings и rtu_settings"},
      {changed([](nlohmann::json& c) { c["links"]["boiler"]["tcp_settings"]["ipv4_address"] = "10.0.0"; }),
       "links/boiler/tcp_settings/ipv4_address: должно быть IPv4-адресом из четырёх чисел от 0 до 255 через точку, "
       "без ведущих нулей, например \"192.168.0.10\", указано \"10.0.0\""},
      {changed([](nlohmann::json& c) { c["links"]["line2"]["rtu_settings"]["baud_rate"] = 1234; }),
       "links/line2/rtu_settings/baud_rate: скорость 1234 бод не поддерживается; допустимо: " +
           [] {
             std::string rates;
             // The list of rates is built from supported_baud_rates(), so a rate added to the
             // program does not break this row. The separator goes before each rate but the first.
             for (const int rate : supported_baud_rates()) rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
             return rates;
           }()},
      {changed([](nlohmann::json& c) { c["links"]["boiler"]["modules"] = nlohmann::json::object(); }),
       "links/boiler/modules: у связи нет ни одного модуля"},
      {changed([](nlohmann::json& c) { c["links"]["boiler"].erase("modules"); }),
       "links/boiler/modules: нет такого ключа"},
      {changed([](nlohmann::json& c) { c["links"]["boiler"]["modules"]["01"] = nlohmann::json::object(); }),
       "links/boiler/modules: ключ \"01\" — не Modbus ID: ключами раздела служат номера модулей от 1 до 247, "
       "записанные цифрами без нулей впереди, например \"2\""},
      {many_modules, "links/boiler/modules: не больше 32 модулей на одной связи, указано 33"},
      {many_links, "links: не больше 64 связей, указано 67"},
      {changed([](nlohmann::json& c) { c["links"]["boiler"]["period_seconds"] = -1; }),
       "links/boiler/period_seconds: должно быть целым числом от 0 до 86400, указано -1"},
      {changed([](nlohmann::json& c) { c["links"]["boiler"]["unit"] = 1; }),
       "links/boiler: неизвестный ключ \"unit\"; у связи бывают tcp_settings или rtu_settings, modules и "
       "period_seconds"},
      {changed([](nlohmann::json& c) { c["links"]["boiler2"] = c["links"]["boiler"]; }),
       "links/boiler2: адрес 10.0.0.11:502 уже занят связью boiler: у каждой связи свой порт или свой адрес"},
      {changed([](nlohmann::json& c) { c["links"]["line3"] = c["links"]["line2"]; }),
       "links/line3: порт \"/dev/ttyUSB0\" уже занят связью line2: у каждой связи свой порт или свой адрес"},
  };
  for (const auto& c : cases) {
    const configuration config = parse_configuration(c.config.dump());
    // parse_configuration does not throw for bad links: it records the problem, and chosen_links
    // raises the same text when links are asked for. The printed configuration is cut to 200
    // characters because the one with 67 links is long.
    EXPECT_EQ(config.links.problem, "config.json: " + c.problem) << c.config.dump().substr(0, 200);
    EXPECT_EQ(failure_of([&] { chosen_links(config, {}); }), "config.json: " + c.problem);
  }
  // The one link of connection_settings records as ever beside a links section it does not use.
  const configuration broken = parse_configuration(cases[0].config.dump());
  // Uses the first row, where links is the number 5, so that row has to keep a broken links
  // section if the table is reordered. Both modules find their sensors at the top level, and
  // holding values are not asked for because plant has none.
  EXPECT_NO_THROW(check_module_settings(broken, {first, second}, false));
}

}  // namespace
