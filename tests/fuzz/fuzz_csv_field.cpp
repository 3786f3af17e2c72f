// Any fields: the record read back with a small reader of the same rules gives the same fields.
#include <cstdint>
#include <string>
#include <vector>

#include "results/texts.h"

namespace {

// Splits one record (without its CR LF) into fields: ';' separates, a field that starts with '"'
// runs to the next lone '"', and "" inside it is one '"'.
std::vector<std::string> read_record(const std::string& record) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (quoted) {
      if (c == '"' && i + 1 < record.size() && record[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == ';') {
      fields.emplace_back();
    } else if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fields are separated by NUL bytes in the input.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  const std::string record = csv_record(fields);
  if (record.size() < 2 || record.compare(record.size() - 2, 2, "\r\n") != 0) __builtin_trap();
  if (read_record(record.substr(0, record.size() - 2)) != fields) __builtin_trap();
  return 0;
}
