#include "workflow/options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>

#include "text/text.h"

namespace {

// The ranges the options accept, defined once in CMakeLists.txt for them and for the installer.
constexpr int unit_id_min = KALMENO_UNIT_ID_MIN;
constexpr int unit_id_max = KALMENO_UNIT_ID_MAX;
constexpr int period_max = KALMENO_PERIOD_MAX;

constexpr const char* help_text = R"(dezovazeziza: запись измерений модуля Kalmeno.

Использование:
  dezovazeziza                 диалог на русском языке, как обычно;
  dezovazeziza --protocol tcp|rtu --unit N --period S [--update-holding] [--keep-recording]
                               запись без диалога: программа читает config.json из текущей
                               папки, подключается к модулю и сразу начинает запись;
  dezovazeziza --help | -h     эта справка;
  dezovazeziza --version       название и версия программы.

Параметры:
  --protocol tcp|rtu   протокол: Modbus TCP или Modbus RTU (настройки связи в config.json);
  --unit N             Modbus ID модуля, от {unit_min} до {unit_max};
  --period S           период опроса в целых секундах, от 0 (без паузы) до {period_max};
  --update-holding     сначала записать Holding-регистры из config.json, как ответ 1 в диалоге;
  --keep-recording     после сбоя измерения (модуль не ответил, пропала связь) не завершаться:
                       каждые 10 с подключаться снова и, как только модуль ответит, начать
                       новую запись в новый файл; файл, который не записать, завершает программу;
  --help, -h           эта справка;
  --version            название и версия программы.

Всё остальное — файл результатов, таблица, сообщения, остановка Ctrl+C (или SIGTERM) — как в
диалоге.

Код завершения при записи без диалога:
  0  запись остановлена: Ctrl+C или SIGTERM (systemctl stop);
  1  сбой: к модулю не подключиться, измерение не удалось (без --keep-recording), файл
     результатов не создать или не дописать, config.json не прочитать при запуске;
  2  неверные параметры: сообщение в стандартный поток ошибок, к модулю программа не
     подключается.
Диалог завершается с кодом 0, как всегда.
)";

constexpr const char* help_hint = "Справка: dezovazeziza --help";
constexpr const char* values_and_flags =
    "каждому из параметров --protocol, --unit и --period нужно одно значение, флагам — ни одного";

[[noreturn]] void fail_options(const std::string& problem) {
  throw options_error(fmt::format("Неверные параметры: {}. {}", problem, help_hint));
}

// A whole decimal number from `low` to `high`, or nullopt.
std::optional<int> whole_number(const std::string& text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// Refuses what CLI11 would take quietly: a value given to a flag ("--keep-recording=0", which it
// reads as "no") and an empty value after "=" ("--unit=", after which it takes the next word).
void refuse_values_after_equals(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    const std::size_t equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string::npos) continue;
    const std::string name = argument.substr(0, equals);
    if (name == "--update-holding" || name == "--keep-recording" || name == "--help" || name == "--version") {
      fail_options(values_and_flags);
    }
    if (equals + 1 == argument.size()) fail_options(name + ": значение не указано, после «=» пусто");
  }
}

}  // namespace

const char* const version_text = "dezovazeziza (Kalmeno DezovaZeziza) " KALMENO_VERSION;

std::string options_help() {
  return fmt::format(help_text, fmt::arg("unit_min", unit_id_min), fmt::arg("unit_max", unit_id_max),
                     fmt::arg("period_max", period_max));
}

run_options parse_options(const std::vector<std::string>& arguments) {
  CLI::App app;
  app.set_help_flag();
  app.allow_extras();
  run_options options;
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

  refuse_values_after_equals(arguments);
  // CLI11 takes a vector of arguments last first.
  std::vector<std::string> last_first(arguments.rbegin(), arguments.rend());
  try {
    app.parse(last_first);
  } catch (const CLI::ParseError&) {
    fail_options(values_and_flags);
  }
  if (!app.remaining().empty())
    fail_options("неизвестный параметр или лишнее слово: " + quote_value(app.remaining()[0]));
  if (options.help || options.version) return options;

  std::vector<std::string> missing;
  if (!protocol_text) missing.emplace_back("--protocol");
  if (!unit_text) missing.emplace_back("--unit");
  if (!period_text) missing.emplace_back("--period");
  if (missing.size() == 3 && !options.update_holding && !options.keep_recording) return options;  // the dialogue
  if (!missing.empty()) {
    fail_options(
        fmt::format("для записи без диалога нужны все три параметра --protocol, --unit и --period; не указано: {}",
                    fmt::join(missing, ", ")));
  }
  if (*protocol_text != "tcp" && *protocol_text != "rtu") {
    fail_options("--protocol: допустимо tcp или rtu, указано " + quote_value(*protocol_text));
  }
  const std::optional<int> unit_id = whole_number(*unit_text, unit_id_min, unit_id_max);
  if (!unit_id) {
    fail_options(fmt::format("--unit: должно быть целым числом от {} до {}, указано {}", unit_id_min, unit_id_max,
                             quote_value(*unit_text)));
  }
  const std::optional<int> period = whole_number(*period_text, 0, period_max);
  if (!period) {
    fail_options(fmt::format("--period: должно быть целым числом секунд от 0 до {}, указано {}", period_max,
                             quote_value(*period_text)));
  }
  options.chosen = *protocol_text == "tcp" ? protocol::tcp : protocol::rtu;
  options.unit_id = *unit_id;
  options.poll_period = *period;
  return options;
}
