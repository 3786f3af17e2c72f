#include "workflow/console.h"

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "text/text.h"

namespace {

// Reads one line after the prompt; Ctrl+C wins over the end of input it may look like.
std::string read_line(std::string_view prompt) {
  fmt::print("{}", prompt);
  std::fflush(stdout);
  std::string line;
  const bool got_line = read_line_or_interrupt(line);
  throw_if_interrupted();
  if (!got_line) throw std::runtime_error("стандартный ввод закрыт, ответ не получен");
  return line;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal integer with blanks around it and an optional sign; false when the text is not one or
// does not fit in an int.
bool parse_integer_entry(std::string_view text, int& value) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

void wait_for_enter(std::string_view prompt) {
  read_line(prompt);
}

int read_integer(std::string_view prompt) {
  while (true) {
    int value = 0;
    if (parse_integer_entry(read_line(prompt), value)) return value;
    fmt::print("Введите целое число, например 1.\n");
  }
}
