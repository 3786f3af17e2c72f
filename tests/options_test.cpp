/*
 * Checks command-line parsing and the help text by comparing strings. A list of arguments goes
 * through parse_options, and read_as flattens either the resulting run_options or the thrown
 * options_error into one string. Two tables hold arguments beside the expected string, one for
 * accepted lines and one for refused lines, where the full error text has to match. The last test
 * searches options_help for required fragments and settings keys, then compares version_text. The
 * tests share no state, so they can run in any order.
 */
#include "workflow/options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace {

// What a command line was read as, in one comparable line.
std::string read_as(const std::vector<std::string>& arguments) {
  // The order of the checks below decides what is reported. Help and version return at once, so
  // nothing else on such a line shows up in the result.
  try {
    const run_options options = parse_options(arguments);
    if (options.help) return "help";
    if (options.version) return "version";
    // Flags are appended in this fixed order, whatever order they were typed in: a line that
    // begins with --keep-recording still ends in " keep". The std::string around the first operand
    // is needed because two plain character pointers can't be added.
    const std::string flags = std::string(options.fixed_rate ? " fixed" : "") + (options.update_holding ? " update" : "") +
                              (options.keep_recording ? " keep" : "");
    // Tested before chosen, because a links run without a protocol would otherwise read as
    // "dialogue". A present but empty list means --links came without names and prints as "all";
    // an absent one means no --links.
    if (options.link_names) {
      std::string names;
      for (const std::string& name : *options.link_names) names += (names.empty() ? "" : ",") + name;
      return "links " + (names.empty() ? "all" : names) + " period " + std::to_string(options.poll_period) + flags;
    }
    // Without a protocol the result is just "dialogue": period and flags are dropped, so a row
    // expecting that word says nothing about them.
    if (!options.chosen) return "dialogue";
    std::string units;
    // Unit numbers keep the order they are stored in, so {5,1,2} gives "5,1,2"; a parser that
    // sorted them would fail the row that expects this.
    for (const int unit : options.unit_ids) units += (units.empty() ? "" : ",") + std::to_string(unit);
    return std::string(*options.chosen == protocol::tcp ? "tcp" : "rtu") + " unit " + units + " period " +
           std::to_string(options.poll_period) + flags;
  } catch (const options_error& e) {
    // A refusal becomes ordinary text, so in the accepted table it shows as a mismatch with the
    // reason visible. Other exception types aren't caught here and fail the test.
    return e.what();
  }
}

TEST(Options, TheAcceptedCombinations) {
  // The rows take in both spellings, "--unit 1" and "--unit=1", options in varying order, and the
  // edges of the ranges: units 1 and 247, periods 0 and 86400, and a list of exactly 32 units.
  // --links may stand without a value, even as the last word.
  const struct {
    std::vector<std::string> arguments;
    std::string read;
  } cases[] = {
      {{}, "dialogue"},
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{"--version"}, "version"},
      {{"--protocol", "tcp", "--unit", "1", "--period", "0"}, "tcp unit 1 period 0"},
      {{"--period=5", "--unit=247", "--protocol=rtu"}, "rtu unit 247 period 5"},
      {{"--protocol", "tcp", "--unit", "7", "--period", "86400", "--update-holding", "--keep-recording"},
       "tcp unit 7 period 86400 update keep"},
      {{"--keep-recording", "--protocol", "rtu", "--unit", "2", "--period", "1"}, "rtu unit 2 period 1 keep"},
      {{"--protocol", "rtu", "--unit", "5,1,2", "--period", "1", "--fixed-rate"}, "rtu unit 5,1,2 period 1 fixed"},
      {{"--protocol", "tcp",
        "--unit=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,247", "--period",
        "0"},
       "tcp unit 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,247 period 0"},
      {{"--links", "--period", "1", "--fixed-rate", "--keep-recording"}, "links all period 1 fixed keep"},
      {{"--period", "5", "--links"}, "links all period 5"},
      {{"--links", "boiler,line_2", "--period", "1"}, "links boiler,line_2 period 1"},
      {{"--links=A-1", "--period=0", "--update-holding"}, "links A-1 period 0 update"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(c.arguments), c.read) << testing::PrintToString(c.arguments);
}

TEST(Options, TheRefusedOnesSayWhy) {
  const std::string prefix = "Неверные параметры: ";
  const std::string hint = ". Справка: dezovazeziza --help";
  // Expected whenever a flag is given a value, even "=false" or "=0": a flag is switched on by
  // being present and can't be switched off this way.
  const std::string values_and_flags =
      "каждому из параметров --protocol, --unit и --period нужно одно значение, флагам — ни одного";
  // Each row appends the missing options, listed in the order protocol, unit, period.
  const std::string all_three =
      "для записи без диалога нужны все три параметра --protocol, --unit и --period; не указано: ";
  const std::vector<std::string> three{"--protocol", "tcp", "--unit", "1", "--period", "1"};
  // Puts the valid trio in front of the extra words, so the extra word is the only reason for
  // refusal: with({"--verbose"}) gives --protocol tcp --unit 1 --period 1 --verbose. The parameter
  // is taken by value, so inserting into it leaves three unchanged.
  const auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), three.begin(), three.end());
    return extra;
  };
  // Some rows also fix which problem wins. A lone --keep-recording=0 reports the flag's value, not
  // the three missing options, and --links with --protocol reports the conflict although --unit is
  // absent too. A following option name isn't taken as a value, so "--protocol --unit" means a
  // missing value, yet "-1" after --period is read as one and refused by range. A single bad unit
  // and a bad list have different wording.
  const struct {
    std::vector<std::string> arguments;
    std::string problem;
  } cases[] = {
      {{"--protocol", "tcp"}, all_three + "--unit, --period"},
      {{"--keep-recording"}, all_three + "--protocol, --unit, --period"},
      {with({"--update-holding=false"}), values_and_flags},
      {{"--keep-recording=0"}, values_and_flags},
      {with({"--keep-recording=true"}), values_and_flags},
      {{"--protocol=tcp", "--unit=", "--period=1"}, "--unit: значение не указано, после «=» пусто"},
      {{"--unit"}, "--unit: значение не указано"},
      {{"--protocol", "--unit", "1", "--period", "1"}, "--protocol: значение не указано"},
      {{"--protocol", "tcp", "--unit", "1", "--period", "--keep-recording"}, "--period: значение не указано"},
      {{"--protocol", "TCP", "--unit", "1", "--period", "1"}, "--protocol: допустимо tcp или rtu, указано \"TCP\""},
      {{"--protocol", "tcp", "--unit", "0", "--period", "1"},
       "--unit: должно быть целым числом от 1 до 247, указано \"0\""},
      {{"--protocol", "tcp", "--unit", "1", "--period", "-1"},
       "--period: должно быть целым числом секунд от 0 до 86400, указано \"-1\""},
      {{"--protocol", "tcp", "--unit", "1", "--period", "86401"},
       "--period: должно быть целым числом секунд от 0 до 86400, указано \"86401\""},
      {with({"--verbose"}), "неизвестный параметр или лишнее слово: \"--verbose\""},
      {{"--protocol", "tcp", "--unit", "1,2,1", "--period", "1"},
       "--unit: Modbus ID 1 назван дважды, указано \"1,2,1\""},
      {{"--protocol", "tcp", "--unit", "1,,2", "--period", "1"},
       "--unit: Modbus ID — целые числа от 1 до 247 через запятую, указано \"1,,2\""},
      {{"--protocol", "tcp", "--unit", "1,248", "--period", "1"},
       "--unit: Modbus ID — целые числа от 1 до 247 через запятую, указано \"1,248\""},
      {{"--protocol", "tcp", "--unit", "1,2,", "--period", "1"},
       "--unit: Modbus ID — целые числа от 1 до 247 через запятую, указано \"1,2,\""},
      {{"--protocol", "tcp", "--unit",
        "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33", "--period", "1"},
       "--unit: не больше 32 модулей на одной линии, указано 33"},
      {{"--protocol", "tcp", "--unit", "1", "--period", "0", "--fixed-rate"},
       "--fixed-rate: циклам по сетке нужен период от 1 с, указано --period 0"},
      {with({"--fixed-rate=1"}), values_and_flags},
      {{"--links", "--period", "1", "--unit", "1"},
       "--links записывает связи из раздела links в config.json, у каждой свой протокол и свои модули; --protocol и "
       "--unit с ним не указываются"},
      {{"--links", "a", "--protocol", "tcp", "--period", "1"},
       "--links записывает связи из раздела links в config.json, у каждой свой протокол и свои модули; --protocol и "
       "--unit с ним не указываются"},
      {{"--links", "--keep-recording"}, "для записи связей из config.json нужен --period"},
      {{"--links", "a,,b", "--period", "1"},
       "--links: имена связей из config.json через запятую (латинские буквы, цифры, «_» и «-», до 32 знаков), указано "
       "\"a,,b\""},
      {{"--links=котёл", "--period", "1"},
       "--links: имена связей из config.json через запятую (латинские буквы, цифры, «_» и «-», до 32 знаков), указано "
       "\"котёл\""},
      {{"--links", "a,b,a", "--period", "1"}, "--links: связь \"a\" названа дважды"},
      {{"--links", "a", "--links", "b", "--period", "1"}, "--links: указано дважды"},
      {{"--links", "--period", "0", "--fixed-rate"},
       "--fixed-rate: циклам по сетке нужен период от 1 с, указано --period 0"},
  };
  for (const auto& c : cases) {
    // Equality covers the whole message, so a change to the shared opening or the closing help
    // hint breaks every row here, while a change to one problem's wording breaks just the rows
    // that use it.
    EXPECT_EQ(read_as(c.arguments), prefix + c.problem + hint) << testing::PrintToString(c.arguments);
  }
}

TEST(Options, HelpListsEveryOptionEverySettingsKeyAndTheStatuses) {
  // The help's lines broken where the words fall: a key is looked for between its section's brackets.
  std::string help = options_help();
  // Line breaks become spaces one for one, so a phrase wrapped between words is still found,
  // provided the next line isn't indented. The double spaces in the status lines below must match
  // exactly.
  std::replace(help.begin(), help.end(), '\n', ' ');
  for (const char* part :
       {"--unit N[,N...]", "[--fixed-rate] [--update-holding]", "[--keep-recording]", "--help | -h", "--version",
        "Код завершения при записи без диалога", "0  запись остановлена", "2  неверные параметры",
        "\"modules\": {\"2\": {\"current_sensors\": …}}"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  const struct {
    std::string section;
    std::vector<std::string> keys;
  } sections[] = {
      {"mqtt_settings",
       {"url", "topic", "username", "password", "ca_file", "payload", "group_id", "edge_node_id", "primary_host_id"}},
      {"web_settings", {"listen", "cert_file", "key_file", "username", "password"}},
  };
  for (const auto& each : sections) {
    // Requires the section name to be followed directly by " (", which picks out the place where
    // its keys are listed. The assertion stops the test on a miss, since substr would throw if
    // given npos as its start.
    const std::size_t start = help.find(each.section + " (");
    ASSERT_NE(start, std::string::npos) << each.section;
    // Cuts from the section name up to, but not including, the closing bracket. username and
    // password belong to both sections, so searching the whole help could find the other section's
    // key.
    const std::string listed = help.substr(start, help.find(')', start) - start);
    for (const std::string& key : each.keys) {
      // The three forms are first, middle and last key: "(url,", " topic," and " primary_host_id"
      // at the end. The delimiters stop a key from matching inside a longer one, as "file" would
      // in "ca_file".
      EXPECT_TRUE(listed.find("(" + key + ",") != std::string::npos || listed.find(" " + key + ",") != std::string::npos ||
                  listed.ends_with(" " + key))
          << each.section << "/" << key << " in " << listed;
    }
  }
  // An exact comparison, so a new version number has to be entered here as well.
  EXPECT_EQ(std::string(version_text), "dezovazeziza (Kalmeno DezovaZeziza) 1.0.0");
}

}  // namespace
