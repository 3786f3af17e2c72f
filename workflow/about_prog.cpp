#include "workflow/about_prog.h"

#include <fmt/core.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "workflow/console.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
extern char** environ;
#endif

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

constexpr const char* continue_prompt = "Нажмите Enter для продолжения...";

void show_page(std::string_view text) {
  fmt::print("{}\n", text);
  wait_for_enter(continue_prompt);
  clear_console();
}

}  // namespace

#ifdef _WIN32
// The shell is started as std::system would start it, but the wait for it also ends on Ctrl+C:
// a shell that the interrupt reached as well may never end (seen under Wine), and the operator's
// stop must not hang on it.
void clear_console() {
  std::fflush(stdout);
  const intptr_t shell = _spawnlp(_P_NOWAIT, "cmd.exe", "cmd.exe", "/c", "cls", nullptr);
  if (shell == -1) return;
  const auto process = reinterpret_cast<HANDLE>(shell);
  if (!wait_for_process_or_interrupt(process)) TerminateProcess(process, 1);
  CloseHandle(process);
}
#else
// The shell is started and reaped by hand rather than through std::system, which would ignore
// SIGINT for the duration and so swallow a Ctrl+C pressed while the console is being cleared.
void clear_console() {
  std::fflush(stdout);
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char command[] = "clear";
  char* argv[] = {shell, option, command, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, shell, nullptr, nullptr, argv, environ) != 0) return;
  while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
}
#endif

void title_page() {
  show_page(title_screen);
}

void annotation_page() {
  show_page(annotation_screen);
}
