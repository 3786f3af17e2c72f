#include "device/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "text/text.h"

namespace {

// Describes a libmodbus failure by its errno. A time-out gets our own words: its errno text is
// "Unknown error" on some C runtimes.
std::string describe_modbus(int error) {
  switch (error) {
    case ETIMEDOUT:
      return "модуль не ответил (истекло время ожидания)";
    case EMBXILFUN:
      return "модуль не поддерживает эту функцию (исключение Modbus 1)";
    case EMBXILADD:
      return "в модуле нет регистров с такими адресами (исключение Modbus 2)";
    case EMBXILVAL:
      return "модуль не принял значение (исключение Modbus 3)";
    case EMBXSFAIL:
      return "внутренний сбой модуля (исключение Modbus 4)";
    case EMBXACK:
      return "модуль принял запрос и ещё выполняет его (исключение Modbus 5)";
    case EMBXSBUSY:
      return "модуль занят (исключение Modbus 6)";
    case EMBXNACK:
      return "модуль не может выполнить запрос (исключение Modbus 7)";
    case EMBXMEMPAR:
      return "ошибка чётности памяти модуля (исключение Modbus 8)";
    case EMBXGPATH:
      return "шлюз не нашёл путь к модулю (исключение Modbus 10)";
    case EMBXGTAR:
      return "модуль за шлюзом не ответил (исключение Modbus 11)";
    case EMBBADCRC:
      return "ответ модуля искажён: неверная контрольная сумма (CRC)";
    case EMBBADDATA:
      return "ответ модуля не соответствует запросу (неверная длина, функция или номер транзакции)";
    case EMBBADEXC:
      return "ответ модуля содержит неверный код исключения";
    case EMBUNKEXC:
      return "ответ модуля содержит неизвестный код исключения";
    case EMBMDATA:
      return "слишком много данных для одного запроса";
    case EMBBADSLAVE:
      return "ответил другой модуль: Modbus ID в ответе не тот, что в запросе";
    case ECONNRESET:
      return "соединение с модулем разорвано";
    // Opening the link: a TCP connect or the serial device.
    case ECONNREFUSED:
      return "соединение отвергнуто: на этом адресе и порту подключений не принимают";
    case EINPROGRESS:  // what a TCP connect that timed out leaves in errno
      return "подключение не удалось за отведённое время (адрес недоступен?)";
    case ENOENT:
      return "последовательного порта с таким именем нет";
    case EACCES:
    case EPERM:
      return "нет прав доступа к порту";
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
      return "последовательный порт недоступен (адаптер отключён?)";
    default:
      return describe(errno_code(error));
  }
}

// Whether a request failed with `error` because the link itself is gone.
bool link_is_gone(int error) {
  return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ECONNABORTED || error == EIO ||
         error == ENXIO || error == ENODEV || error == EBADF;
}

[[noreturn]] void fail_request(std::string_view what, int error) {
  const std::string failure = fmt::format("{}: {}", what, describe({error, modbus_category()}));
  if (link_is_gone(error)) throw link_error(failure);
  throw std::runtime_error(failure);
}

// Whether a request that failed with `error` may have left bytes on the line: a reply that came
// too late, or one that was not this request's (the late reply of the one before).
bool leaves_bytes_behind(int error) {
  return error == ETIMEDOUT || error == EMBBADDATA || error == EMBBADSLAVE || error == EMBBADCRC ||
         error == EMBBADEXC || error == EMBUNKEXC;
}

// After a request that failed with `error`, waits as long as a reply may take and then throws
// away whatever the line holds, so that the next request never reads this one's late reply as its
// own. Ctrl+C ends the wait.
void settle_line(modbus_t* link, int error) {
  if (!leaves_bytes_behind(error)) return;
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  modbus_get_response_timeout(link, &seconds, &microseconds);
  wait_or_interrupt(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::seconds(seconds) +
                                                                 std::chrono::microseconds(microseconds)));
  modbus_flush(link);
}

// Throws the failure of the request `what` that just failed, once the line is settled.
[[noreturn]] void fail_and_settle(modbus_t* link, std::string_view what) {
  const int error = errno;
  settle_line(link, error);
  fail_request(what, error);
}

// Restores the client's response time-out on every way out of a request that shortened it.
struct response_timeout {
  modbus_t* link;
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
};
struct timeout_restorer {
  void operator()(response_timeout* saved) const {
    modbus_set_response_timeout(saved->link, saved->seconds, saved->microseconds);
  }
};

// Makes `unit_id` the address of the next request. The unit field is one byte, and libmodbus
// refuses some ids within it too; the request is never sent after a refusal.
void select_unit(modbus_t* link, int unit_id) {
  if (unit_id < 0 || unit_id > 255) {
    throw std::runtime_error(fmt::format("Modbus ID {} нельзя передать: допустимо от 0 до 255", unit_id));
  }
  if (modbus_set_slave(link, unit_id) == -1) {
    throw std::runtime_error(
        fmt::format("Modbus ID {} не принимается клиентом Modbus (допустимо от 0 до 247)", unit_id));
  }
}

modbus_link create_tcp_link(const tcp_settings& tcp) {
  modbus_link link(modbus_new_tcp(tcp.address.c_str(), tcp.port));
  if (!link) throw std::runtime_error(fmt::format("клиент Modbus не создан: {}", describe(errno_code(errno))));
  return link;
}

modbus_link create_rtu_link(const rtu_settings& rtu) {
  modbus_link link(modbus_new_rtu(serial_device_path(rtu.serial_port).c_str(), rtu.baud_rate, 'N', 8, 1));
  if (!link) throw std::runtime_error(fmt::format("клиент Modbus не создан: {}", describe(errno_code(errno))));
  return link;
}

double widen_float32(std::uint32_t pattern) {
  return static_cast<double>(std::bit_cast<float>(pattern));
}

bool plausible_current(double reading) {
  return std::fabs(reading) < 1e10;  // false for NaN and both infinities too
}

}  // namespace

const std::error_category& modbus_category() {
  static const described_category category("libmodbus", describe_modbus);
  return category;
}

void link_closer::operator()(modbus_t* link) const {
  modbus_close(link);
  modbus_free(link);
}

modbus_link create_link(const configuration& config, protocol chosen) {
  return chosen == protocol::tcp ? create_tcp_link(use(config.tcp)) : create_rtu_link(use(config.rtu));
}

void open_link(modbus_t* link) {
  // libmodbus leaves errno as it was when Windows refuses a serial port.
  errno = 0;
  if (modbus_connect(link) == -1) {
    const int error = errno;
    throw std::runtime_error(error == 0 ? "порт не открылся" : describe({error, modbus_category()}));
  }
  // A serial port keeps what arrived while nobody had it open (the last reply to a predecessor that
  // was killed): it is not a reply to this program's first request.
  if (modbus_flush(link) == -1) {
    const int error = errno;
    modbus_close(link);
    throw std::runtime_error("не удалось очистить буфер порта: " + describe({error, modbus_category()}));
  }
}

void write_holding_register(modbus_t* link, int unit_id, int address, std::uint16_t value) {
  select_unit(link, unit_id);
  if (modbus_write_register(link, address, value) == -1) {
    fail_and_settle(link, fmt::format("запись значения {} в holding-регистр {}", value, address));
  }
}

input_registers read_input_registers(modbus_t* link, int unit_id, std::optional<std::chrono::milliseconds> patience) {
  select_unit(link, unit_id);
  response_timeout saved{link};
  std::unique_ptr<response_timeout, timeout_restorer> restore;
  if (patience) {
    modbus_get_response_timeout(link, &saved.seconds, &saved.microseconds);
    restore.reset(&saved);
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*patience);
    modbus_set_response_timeout(link, static_cast<std::uint32_t>(whole.count()),
                                static_cast<std::uint32_t>(std::chrono::microseconds(*patience - whole).count()));
  }
  input_registers registers{};
  const int count = modbus_read_input_registers(link, 0, static_cast<int>(registers.size()), registers.data());
  if (count == -1) fail_and_settle(link, "чтение входных регистров 0–5");
  if (count != static_cast<int>(registers.size())) {
    throw std::runtime_error(fmt::format("чтение входных регистров 0–5: получено {} регистров вместо 6", count));
  }
  return registers;
}

std::optional<double> registers_to_float(std::uint16_t register1, std::uint16_t register2) {
  const double low_word_first = widen_float32(register1 | (std::uint32_t{register2} << 16));
  const double high_word_first = widen_float32((std::uint32_t{register1} << 16) | register2);
  if (plausible_current(low_word_first)) return low_word_first;
  if (plausible_current(high_word_first)) return high_word_first;
  return std::nullopt;
}

currents decode_currents(const input_registers& registers) {
  currents decoded;
  for (std::size_t channel = 0; channel < decoded.size(); ++channel) {
    decoded[channel] = registers_to_float(registers[2 * channel], registers[2 * channel + 1]);
  }
  return decoded;
}
