/*
 * Turns the words of the command line into a run_options, or throws options_error with a Russian
 * message. The option --links is first taken out of a copy of the words by hand; then the raw
 * words are checked against the names registered with CLI11, CLI11 parses them, and the values it
 * stored as text are converted and range-checked. Which options were given then decides the
 * result: help or version, a recording of links, the dialogue, or a recording from one line. The
 * helpers share no mutable state, and a bad command line leaves them as an exception from
 * fail_options.
 */
#include "workflow/options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <utility>

#include "settings/settings.h"

#include "text/text.h"

namespace {

// The ranges the options accept, defined once in CMakeLists.txt for them and for the installer.
constexpr int unit_id_min = KALMENO_UNIT_ID_MIN;
constexpr int unit_id_max = KALMENO_UNIT_ID_MAX;
constexpr int period_max = KALMENO_PERIOD_MAX;
// The unit loads of one RS-485 segment.
constexpr std::size_t units_max = KALMENO_UNITS_MAX;

// This is an fmt format string: {unit_min}, {unit_max}, {units_max} and {period_max} are filled in
// by options_help. A literal brace must be doubled, as in the JSON samples, or fmt reads it as the
// start of a placeholder.
constexpr const char* help_text = R"(dezovazeziza: запись измерений модуля Kalmeno.

Использование:
  dezovazeziza                 диалог на русском языке, как обычно;
  dezovazeziza --protocol tcp|rtu --unit N[,N...] --period S [--fixed-rate] [--update-holding]
               [--keep-recording]
                               запись без диалога: программа читает config.json из текущей
                               папки, подключается к модулю (или к нескольким на одной линии)
                               и сразу начинает запись;
  dezovazeziza --links [ИМЯ[,ИМЯ...]] --period S [--fixed-rate] [--update-holding]
               [--keep-recording]
                               запись всех связей из раздела links в config.json (или только
                               названных) сразу, каждая связь в своём потоке;
  dezovazeziza --help | -h     эта справка;
  dezovazeziza --version       название и версия программы.

Параметры:
  --protocol tcp|rtu   протокол: Modbus TCP или Modbus RTU (настройки связи в config.json);
  --unit N             Modbus ID модуля, от {unit_min} до {unit_max}; несколько модулей на одной
                       линии или за одним шлюзом — через запятую, без повторов, не больше
                       {units_max}: --unit 1,2,5; у каждого свой файл results_<время>_id<N>.csv,
                       свои датчики из раздела modules в config.json, если он там есть;
  --links [ИМЕНА]      связи из раздела links в config.json: адреса Modbus TCP и
                       последовательные линии, у каждой свои модули; без имён — все связи;
                       модуль связи зовётся <связь>-id<N>, его файл —
                       results_<время>_<связь>-id<N>.csv; с --protocol и --unit не указывается;
  --period S           период опроса в целых секундах, от 0 (без паузы) до {period_max};
  --fixed-rate         начинать циклы в моменты, кратные периоду (период 10: :00, :10, :20…),
                       а не через паузу после цикла; нужен период от 1 с;
  --update-holding     сначала записать Holding-регистры из config.json, как ответ 1 в диалоге;
  --keep-recording     после сбоя измерения (модуль не ответил, пропала связь) не завершаться:
                       каждые 10 с подключаться снова и, как только модуль ответит, начать
                       новую запись в новый файл; файл, который не записать, завершает программу;
  --help, -h           эта справка;
  --version            название и версия программы.

Всё остальное — файл результатов, таблица, сообщения, остановка Ctrl+C (или SIGTERM) — как в
диалоге.

Настройки — в config.json: связь (connection_settings), датчики (current_sensors),
Holding-регистры (holding_configuration); у модулей линии могут быть свои датчики и регистры в
разделе modules ("modules": {{"2": {{"current_sensors": …}}}}); связи установки — раздел links
("links": {{"boiler": {{"tcp_settings": …, "modules": {{"1": {{}}}}}}}}, у связи может быть свой
period_seconds); публикация каждой записи на брокер
MQTT — раздел mqtt_settings (url, topic, username, password, ca_file, payload, group_id,
edge_node_id, primary_host_id); страница записи в браузере и /metrics — раздел web_settings (listen,
cert_file, key_file, username, password). Подробно — в руководстве.

Код завершения при записи без диалога:
  0  запись остановлена: Ctrl+C или SIGTERM (systemctl stop);
  1  сбой: к модулю не подключиться, измерение не удалось (без --keep-recording), файл
     результатов не создать или не дописать, config.json не прочитать при запуске; с --links —
     такой сбой хотя бы одной связи (другие связи при этом продолжают запись);
  2  неверные параметры: сообщение в стандартный поток ошибок, к модулю программа не
     подключается.
Диалог завершается с кодом 0, как всегда.
)";

constexpr const char* help_hint = "Справка: dezovazeziza --help";
// One message for two places: a flag written with "=", and whatever CLI11 itself refuses while
// parsing.
constexpr const char* values_and_flags =
    "каждому из параметров --protocol, --unit и --period нужно одно значение, флагам — ни одного";

// The problem text is passed to fmt as an argument, not as the format, so braces typed by the user
// are printed as they are. Callers rely on the throw: code after a failed check uses the value as
// if it were valid.
[[noreturn]] void fail_options(const std::string& problem) {
  throw options_error(fmt::format("Неверные параметры: {}. {}", problem, help_hint));
}

// A whole decimal number from `low` to `high`, or nullopt.
std::optional<int> whole_number(const std::string& text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be the end of the text, since from_chars stops quietly at the first other
  // character: "12x" would otherwise give 12. Empty text, a leading space or "+" and a number too
  // large for int come back as an error code. Leading zeros pass, so "07" is 7.
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// The names of the app's options as they are written ("--unit", "-h"): those that take a value,
// and the flags.
struct option_names {
  std::vector<std::string> with_values;
  std::vector<std::string> flags;
};

// The names are read back from the app, so an option added in parse_options is covered by the
// checks on raw words without a second list to maintain. Call it only after every option has been
// registered.
option_names names_of(const CLI::App& app) {
  option_names names;
  for (const CLI::Option* option : app.get_options()) {
    // CLI11 expects zero values for a flag, which is what tells the two kinds apart. Its name
    // lists come without dashes, so these are put back to match the words as typed.
    std::vector<std::string>& kind = option->get_expected_max() == 0 ? names.flags : names.with_values;
    for (const std::string& name : option->get_lnames()) kind.push_back("--" + name);
    for (const std::string& name : option->get_snames()) kind.push_back("-" + name);
  }
  return names;
}

bool is_one_of(const std::vector<std::string>& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Refuses what CLI11 would take quietly: a value given to a flag ("--keep-recording=0", which it
// reads as "no") and an empty value after "=" ("--unit=", after which it takes the next word).
void refuse_values_after_equals(const std::vector<std::string>& arguments, const option_names& names) {
  for (const std::string& argument : arguments) {
    const std::size_t equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string::npos) continue;
    const std::string name = argument.substr(0, equals);
    if (is_one_of(names.flags, name)) fail_options(values_and_flags);
    // In "--unit=" the sign is at index 6 and the size is 7, so nothing follows it. This applies
    // to unknown names too; an unknown "--name=value" passes here and is reported later as an
    // extra word.
    if (equals + 1 == argument.size()) fail_options(name + ": значение не указано, после «=» пусто");
  }
}

// Refuses an option that needs a value but is followed by another option or by nothing
// ("--protocol --unit 1"), naming it, rather than letting the words after it move up one place.
void refuse_options_without_values(const std::vector<std::string>& arguments, const option_names& names) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The whole word must match, so "--unit=5", which carries its own value, is skipped.
    if (!is_one_of(names.with_values, arguments[i])) continue;
    // Any word with two dashes counts as an option, known or not; the name lists add the short
    // ones such as "-h". A word like "-5" does not count, so this check does not report "--period
    // -5" as a missing value.
    const bool next_is_option =
        i + 1 < arguments.size() && (arguments[i + 1].starts_with("--") || is_one_of(names.flags, arguments[i + 1]) ||
                                     is_one_of(names.with_values, arguments[i + 1]));
    if (i + 1 == arguments.size() || next_is_option) fail_options(arguments[i] + ": значение не указано");
  }
}

// The Modbus IDs of "1,2,5": distinct, each in range, at most units_max of them.
std::vector<int> read_unit_ids(const std::string& text) {
  const auto refuse = [&](const std::string& problem) {
    // The message quotes the whole list, not only the piece that failed.
    fail_options(fmt::format("--unit: {}, указано {}", problem, quote_value(text)));
  };
  const std::string allowed =
      fmt::format("Modbus ID — целые числа от {} до {} через запятую", unit_id_min, unit_id_max);
  std::vector<int> ids;
  std::string_view rest = text;
  // Each pass reads the piece before the first comma, then drops it with the comma: "1,2,5" gives
  // 1 and leaves "2,5". Without a comma, substr takes all that is left and the loop ends after it.
  // A doubled or trailing comma leaves an empty piece, which whole_number refuses.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::optional<int> id = whole_number(std::string(rest.substr(0, comma)), unit_id_min, unit_id_max);
    // The refusal throws, so id holds a value in the lines below.
    if (!id) refuse(allowed);
    if (std::find(ids.begin(), ids.end(), *id) != ids.end()) refuse(fmt::format("Modbus ID {} назван дважды", *id));
    ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Counted after the loop, so a bad or repeated ID is reported before an overlong list.
  if (ids.size() > units_max) {
    fail_options(fmt::format("--unit: не больше {} модулей на одной линии, указано {}", units_max, ids.size()));
  }
  return ids;
}

// The period of --period: whole seconds in range, at least 1 on the clock's grid.
int period_of(const std::string& text, bool fixed_rate) {
  const std::optional<int> period = whole_number(text, 0, period_max);
  if (!period) {
    fail_options(fmt::format("--period: должно быть целым числом секунд от 0 до {}, указано {}", period_max,
                             quote_value(text)));
  }
  // With a period of 0 there are no multiples to start cycles at, so 0 is accepted only without
  // --fixed-rate.
  if (fixed_rate && *period == 0) fail_options("--fixed-rate: циклам по сетке нужен период от 1 с, указано --period 0");
  return *period;
}

// The options of a recording of config.json's links: --period, and neither --protocol nor --unit,
// which name the one link of connection_settings.
run_options links_options(run_options options, const std::optional<std::string>& protocol_text,
                          const std::optional<std::string>& unit_text, const std::optional<std::string>& period_text) {
  if (protocol_text || unit_text) {
    fail_options("--links записывает связи из раздела links в config.json, у каждой свой протокол и свои модули; "
                 "--protocol и --unit с ним не указываются");
  }
  if (!period_text) fail_options("для записи связей из config.json нужен --period");
  // The flags are already in the options passed in, which is why fixed_rate can be used here. The
  // chosen protocol and unit_ids keep their defaults in this mode.
  options.poll_period = period_of(*period_text, options.fixed_rate);
  return options;
}

// Takes "--links", "--links NAMES" and "--links=NAMES" out of `arguments`: the names, none for
// every link; nullopt without --links.
std::optional<std::vector<std::string>> take_links(std::vector<std::string>& arguments) {
  std::optional<std::string> given;
  bool seen = false;
  // Erasing shifts the vector, so the loop goes on from the iterator that erase returns and steps
  // forward itself only over words it keeps.
  for (auto at = arguments.begin(); at != arguments.end();) {
    const bool bare = *at == "--links";
    if (!bare && !at->starts_with("--links=")) {
      ++at;
      continue;
    }
    if (std::exchange(seen, true)) fail_options("--links: указано дважды");
    if (!bare) {
      given = at->substr(std::string_view("--links=").size());
      // The value is optional, so the next word is taken as names only if it does not start with a
      // dash. "--links boiler --period 10" removes two words; "--links --period 10" removes one
      // and leaves the period for CLI11.
      at = arguments.erase(at);
    } else if (at + 1 != arguments.end() && !(at + 1)->starts_with("-")) {
      given = *(at + 1);
      at = arguments.erase(at, at + 2);
    } else {
      at = arguments.erase(at);
    }
  }
  if (!seen) return std::nullopt;
  std::vector<std::string> names;
  // An empty list means every link and differs from nullopt, which means --links was absent.
  // Callers must test the optional itself, not whether the list is empty.
  if (!given) return names;
  std::string_view rest = *given;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string name(rest.substr(0, comma));
    if (!is_link_name(name)) {
      fail_options(fmt::format("--links: имена связей из config.json через запятую (латинские буквы, цифры, «_» и "
                               "«-», до 32 знаков), указано {}",
                               quote_value(*given)));
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      fail_options(fmt::format("--links: связь {} названа дважды", quote_value(name)));
    }
    names.push_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace

// The version is joined by literal concatenation, so KALMENO_VERSION must be a string literal. A
// const pointer at namespace scope would be private to this source; the extern declaration in the
// header makes it visible to others.
const char* const version_text = "dezovazeziza (Kalmeno DezovaZeziza) " KALMENO_VERSION;

std::string options_help() {
  // The argument names must match the placeholders in help_text.
  return fmt::format(help_text, fmt::arg("unit_min", unit_id_min), fmt::arg("unit_max", unit_id_max),
                     fmt::arg("units_max", units_max), fmt::arg("period_max", period_max));
}

run_options parse_options(const std::vector<std::string>& given) {
  std::vector<std::string> arguments = given;
  run_options options;
  // Must run before the parse: --links is not registered with CLI11, which would report it as an
  // unknown word.
  options.link_names = take_links(arguments);
  CLI::App app;
  // Removes the help flag CLI11 creates by itself, so that --help and -h can be registered below
  // as an ordinary flag and handled by the caller.
  app.set_help_flag();
  // Unknown words are collected instead of making the parse throw, so the message below can quote
  // the first of them.
  app.allow_extras();
  // Kept as optional text: an absent option stays distinct from a given one, and a bad number gets
  // this program's own message, not CLI11's.
  std::optional<std::string> protocol_text;
  std::optional<std::string> unit_text;
  std::optional<std::string> period_text;
  app.add_flag("--help,-h", options.help);
  app.add_flag("--version", options.version);
  app.add_option("--protocol", protocol_text);
  app.add_option("--unit", unit_text);
  app.add_option("--period", period_text);
  app.add_flag("--update-holding", options.update_holding);
  app.add_flag("--keep-recording", options.keep_recording);
  app.add_flag("--fixed-rate", options.fixed_rate);

  const option_names names = names_of(app);
  // Both checks need the raw words, because after the parse the odd spellings can no longer be
  // told from proper ones.
  refuse_values_after_equals(arguments, names);
  refuse_options_without_values(arguments, names);
  // CLI11 takes a vector of arguments last first.
  std::vector<std::string> last_first(arguments.rbegin(), arguments.rend());
  try {
    app.parse(last_first);
  } catch (const CLI::ParseError&) {
    // Reached by what the checks above let through, for instance --period given twice.
    fail_options(values_and_flags);
  }
  if (!app.remaining().empty())
    fail_options("неизвестный параметр или лишнее слово: " + quote_value(app.remaining()[0]));
  // Returned before the values are looked at, so "--help --period abc" still gives the help. An
  // unknown word has already been refused by then, even beside --help.
  if (options.help || options.version) return options;

  if (options.link_names) return links_options(options, protocol_text, unit_text, period_text);
  std::vector<std::string> missing;
  if (!protocol_text) missing.emplace_back("--protocol");
  if (!unit_text) missing.emplace_back("--unit");
  if (!period_text) missing.emplace_back("--period");
  // A flag alone, such as --fixed-rate, does not start the dialogue: it falls through to the error
  // that lists all three missing options.
  if (missing.size() == 3 && !options.update_holding && !options.keep_recording && !options.fixed_rate) {
    return options;  // the dialogue
  }
  if (!missing.empty()) {
    fail_options(
        fmt::format("для записи без диалога нужны все три параметра --protocol, --unit и --period; не указано: {}",
                    fmt::join(missing, ", ")));
  }
  if (*protocol_text != "tcp" && *protocol_text != "rtu") {
    fail_options("--protocol: допустимо tcp или rtu, указано " + quote_value(*protocol_text));
  }
  // A single value gets a message about one number; anything with a comma is left to read_unit_ids
  // and its message about a list. "x" stops here, "1,x" there.
  if (unit_text->find(',') == std::string::npos && !whole_number(*unit_text, unit_id_min, unit_id_max)) {
    fail_options(fmt::format("--unit: должно быть целым числом от {} до {}, указано {}", unit_id_min, unit_id_max,
                             quote_value(*unit_text)));
  }
  options.unit_ids = read_unit_ids(*unit_text);
  // Only the two exact lowercase spellings get this far, so whatever is not tcp is rtu.
  options.chosen = *protocol_text == "tcp" ? protocol::tcp : protocol::rtu;
  options.poll_period = period_of(*period_text, options.fixed_rate);
  return options;
}
