// The shared wording: texts from outside made safe to show, and one description per error code.
#include "text/text.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "device/device.h"
#include "report/report.h"

namespace {

// Pins down the exact wording shown to users, through tables of inputs and expected texts. The
// first two tests cover how foreign text is made displayable, with and without a length limit; the
// others cover how error codes and exceptions become Russian sentences. The cases are independent
// and share no state, and the table loops use EXPECT, so one wrong entry does not hide the next.
TEST(Printable, ReplacesEveryControlCharacterAndKeepsTheRest) {
  // Broken UTF-8 is replaced byte by byte: the two bytes of the cut sequence give two marks.
  // U+00A0 lies just past the C1 controls and stays. The "line\x0b" literal is split because the b
  // of "break" would otherwise join the hex escape.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Температура, °C", "Температура, °C"},
      {"a\tb", "a\uFFFDb"},
      {"\x1b[31m", "\uFFFD[31m"},
      {std::string("nul\0", 4), "nul\uFFFD"},
      {"del\x7f", "del\uFFFD"},
      {"c1 \u0085 \u009b", "c1 \uFFFD \uFFFD"},
      {"\u00a0no-break", "\u00a0no-break"},
      {"line\x0b"
       "break",
       "line\uFFFDbreak"},
      {"\uFFFE\uFFFF\uFFFD", "\uFFFD\uFFFD\uFFFD"},
      {"cp1251 \xD2\xE5", "cp1251 \uFFFD\uFFFD"},
      {"cut \xE2\x82", "cut \uFFFD\uFFFD"},
      {"😀 ok", "😀 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

// The limit counts characters, not bytes: "Давление" is 16 bytes long but fits a limit of 8. At 7,
// six letters remain and the ellipsis is the seventh. A replaced control character also counts as
// one.
TEST(Printable, WithinALimitCutsWithAnEllipsisThatCountsAsOneCharacter) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {"Давление", 8, "Давление"},
      {"Давление", 7, "Давлен…"},
      {"a\x0b"
       "bc",
       3, "a\uFFFD…"},
      {"ab", 1, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_within(c.text, c.limit), c.shown) << c.text;
}

// The category is part of the meaning, so each row names its own. Code 71 shows the fallback,
// which keeps the number.
TEST(Describe, EveryKindOfCodeHasItsRussianWords) {
  const struct {
    std::error_code code;
    std::string words;
  } cases[] = {
      {{ENOSPC, std::generic_category()}, "на диске нет места"},
      {{ENOMEM, std::generic_category()}, "не хватает памяти"},
      {{71, std::generic_category()}, "системная ошибка 71"},
      {{ETIMEDOUT, modbus_category()}, "модуль не ответил (истекло время ожидания)"},
      {{EMBXSFAIL, modbus_category()}, "внутренний сбой модуля (исключение Modbus 4)"},
      {{EMBBADCRC, modbus_category()}, "ответ модуля искажён: неверная контрольная сумма (CRC)"},
      {{ECONNRESET, modbus_category()}, "соединение с модулем разорвано"},
      {{ELOOP, std::generic_category()}, "на этом месте символическая ссылка, программа по ссылкам не пишет"},
      // Opening the link: the serial device or a TCP connect.
      {{EACCES, modbus_category()}, "нет прав доступа к порту"},
      {{ENOENT, modbus_category()}, "последовательного порта с таким именем нет"},
      {{ECONNREFUSED, modbus_category()}, "соединение отвергнуто: на этом адресе и порту подключений не принимают"},
      {{LXW_ERROR_CREATING_TMPFILE, workbook_category()},
       "не удаётся записать временные файлы книги (во временной папке нет места?)"},
      {{LXW_ERROR_MEMORY_MALLOC_FAILED, workbook_category()}, "не хватает памяти"},
      {{LXW_ERROR_ZIP_CLOSE, workbook_category()}, "не удаётся записать файл книги (нет места?)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.code), c.words) << c.code.category().name() << " " << c.code.value();
    // Our own categories say the same when a std::system_error is shown.
    if (c.code.category() != std::generic_category()) {
      EXPECT_EQ(c.code.message(), c.words);
    }
  }
}

// On Windows system_category holds Win32 error numbers, elsewhere errno values, so each platform
// needs its own cases. The 9999 row checks the fallback for a number without a wording.
TEST(Describe, SystemCodesAreTheSystemsOwn) {
#ifdef _WIN32
  EXPECT_EQ(describe({32, std::system_category()}), "файл открыт в другой программе");
  EXPECT_EQ(describe({112, std::system_category()}), "на диске нет места");
  EXPECT_EQ(describe({8, std::system_category()}), "не хватает памяти");
  EXPECT_EQ(describe({9999, std::system_category()}), "системная ошибка Windows 9999");
  EXPECT_EQ(describe({1921, std::system_category()}),
            "на этом месте символическая ссылка, программа по ссылкам не пишет");
#else
  EXPECT_EQ(describe({ENOSPC, std::system_category()}), "на диске нет места");
#endif
}

// The text of bad_alloc's what() depends on the standard library, so it gets a fixed wording,
// while a runtime_error's message passes through unchanged.
TEST(Describe, AFailureIsItsOwnTextAndAFailedAllocationIsWorded) {
  EXPECT_EQ(describe(std::runtime_error("config.json: файл пуст")), "config.json: файл пуст");
  EXPECT_EQ(describe(std::bad_alloc()), "не хватает памяти");
}

}  // namespace
