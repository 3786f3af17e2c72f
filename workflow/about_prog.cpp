/*
 * Keeps both screens as ready text and shows either through one helper, which prints it, waits for
 * Enter and clears the console. Nothing is remembered between screens, so their order is the
 * caller's. When standard input has ended, the wait throws and the exception passes straight
 * through, so neither the clear nor a later screen follows.
 */
#include "workflow/about_prog.h"

#include <fmt/core.h>

#include <string_view>

#include "workflow/console.h"

namespace {

// Both screens end with a line break; printing adds one more, so a blank line precedes the prompt.
constexpr std::string_view title_screen =
    "---------------------------------------------------------------------------------------------\n"
    "\n"
    "         ОБЩЕСТВО С ОГРАНИЧЕННОЙ ОТВЕТСТВЕННОСТЬЮ\n"
    "              \"Тарвелон\"\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "       Программа \"Kalmeno DezovaZeziza\"\n"
    "                     Версия 1.0\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "                   Тальвинск 2025\n"
    "---------------------------------------------------------------------------------------------\n";

// Describes to the operator the questions the dialogue asks and what config.json sets, so a change
// to either has to be carried over into this text by hand.
constexpr std::string_view annotation_screen =
    "---------------------------------------------------------------------------------------------\n"
    "Kalmeno DezovaZeziza\n"
    "Версия 1.0\n"
    "\n"
    "Веб-сайт: https://tarvelon.example\n"
    "---------------------------------------------------------------------------------------------\n"
    "АННОТАЦИЯ\n"
    "Программа предназначена для записи измерений с модуля ввода аналоговых сигналов\n"
    "ZEMBRAX Kalmeno через интерфейсы:\n"
    "1) USB, RS-485 (протокол Modbus RTU);\n"
    "2) Ethernet, Wi-Fi (протокол Modbus TCP).\n"
    "Результаты измерений записываются в таблицу Microsoft Office Excel (*.csv, разделитель ';').\n"
    "---------------------------------------------------------------------------------------------\n"
    "Перед использованием программы необходимо изучить руководство по экплуатации\n"
    "к имеющейся модели измерителя-преобразователя, затем в папке config изменить\n"
    "параметры настроек устройства в файле JSON-формата.\n"
    "В файле config.json настраиваются следующие параметры:\n"
    "1) Параметры подключения прибора по протоколу Modbus RTU, Modus TCP;\n"
    "2) Параметры Holding-регистров прибора;\n"
    "3) Параметры подключаемых датчиков с интерфейсом \"токовая петля\";\n"
    "В консольном интерфейсе программы входные данные:\n"
    "1) Выбор протокола: Modbus RTU или Modbus TCP;\n"
    "2) Modbus ID подключаемого устройства;\n"
    "3) Интервал опроса устройства в секундах;\n"
    "Программа предложит обновить настройки прибора в holding-регистрах из файла config.json,\n"
    "затем запросить подтверждение начала записи измерений. После подтверждения программа\n"
    "создает файл с расширением *.csv и начинает запись измерений с заданным пользователем\n"
    "периодом опроса прибора. Название файла содержит время начала измерений.\n"
    "---------------------------------------------------------------------------------------------\n"
    "Язык программирования: C++20\n"
    "---------------------------------------------------------------------------------------------\n";

// Has no line break, so the cursor waits right after it.
constexpr const char* continue_prompt = "Нажмите Enter для продолжения...";

// The text is an argument and not the format string, so braces in a screen would print as they
// stand. No flush is needed here: the prompt goes to the same stream, and wait_for_enter flushes
// it before it blocks.
void show_page(std::string_view text) {
  fmt::print("{}\n", text);
  wait_for_enter(continue_prompt);
  clear_console();
}

}  // namespace

// Into a file, a pipe or a service's journal a clear would only add its escape codes (or, with no
// terminal type, the shell's complaint) to the log.
void clear_console() {
  // Only the output is asked about, so a run with piped input still has its terminal cleared.
  if (is_terminal(stdout)) run_console_clear();
}

// The dialogue clears the console before this call, so on a terminal the screen starts at the top.
void title_page() {
  show_page(title_screen);
}

// Its closing clear leaves an empty terminal for the dialogue's first question.
void annotation_page() {
  show_page(annotation_screen);
}
