// kalmeno-sim: a simulated Kalmeno measuring module for tests, the demo and work without hardware,
// or several modules on one line (one unit id each). A Modbus server (TCP or RTU) with holding
// registers 0..6 and input registers 0..5 carrying three float32 loop currents that ramp through
// 4..20 mA, each module a ramp of its own; it prints every holding write it receives. Fault modes
// for tests: fixed register values, reads answered wrongly after N good ones (silence, an
// exception, a malformed or truncated reply, bytes dripped too slowly, a reset), one module that
// goes silent for a while, one read answered late.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fmt/core.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view usage = R"(Usage: kalmeno-sim [options]
  --tcp HOST:PORT          serve Modbus TCP (default 127.0.0.1:1502; port 0 picks a free one)
  --rtu DEVICE             serve Modbus RTU on a serial device instead
  --baud N                 RTU baud rate (default 9600)
  --unit N[,N...]          unit ids to answer, one module each (default 1)
  --word-order ORDER       low-first (default) or high-first: which word of a float32 comes first
  --regs A,B,C,D,E,F       fixed input register values instead of ramping currents
  --regs-for N:A,B,C,D,E,F fixed input register values of unit N only (may be given for several)
  --silence N:READS:SECONDS
                           unit N goes silent once READS of its reads were answered, for SECONDS
  --delay-after READS:MS   once READS reads were answered, answer each read MS ms late
  --late N:READ:MS         answer unit N's READth read (from 1) MS ms late, once
  --wire-time              over RTU, answer only after the time the request and the reply take on a
                           real line at the baud rate (10 bits a byte, 3.5 characters of silence
                           after each frame): a pseudo-terminal passes bytes at once
  --fault MODE             answer reads wrongly once --fault-after reads were answered well:
                             silent          no reply at all
                             exception       a Modbus exception reply (server failure)
                             byte-count      a reply whose byte count is 2 short
                             function-code   a reply with function code 3 instead of 4
                             unit-id         a reply from another unit id
                             transaction-id  a reply with another transaction id (TCP)
                             bad-crc         a reply with a broken CRC (RTU)
                             truncated       the first half of a reply, then nothing
                             drip            a reply one byte every 0.7 s
                             reset           the TCP connection reset instead of a reply
  --fault-after N          good reads before the fault starts (default 0)
)";

enum class fault {
  none,
  silent,
  exception,
  byte_count,
  function_code,
  unit_id,
  transaction_id,
  bad_crc,
  truncated,
  drip,
  reset
};

constexpr std::pair<std::string_view, fault> fault_names[] = {
    {"silent", fault::silent},
    {"exception", fault::exception},
    {"byte-count", fault::byte_count},
    {"function-code", fault::function_code},
    {"unit-id", fault::unit_id},
    {"transaction-id", fault::transaction_id},
    {"bad-crc", fault::bad_crc},
    {"truncated", fault::truncated},
    {"drip", fault::drip},
    {"reset", fault::reset},
};

struct options {
  std::string tcp_host = "127.0.0.1";
  int tcp_port = 1502;
  std::optional<std::string> rtu_device;
  int baud = 9600;
  std::vector<int> units{1};
  bool high_word_first = false;
  std::optional<std::array<std::uint16_t, 6>> fixed_registers;
  std::vector<std::pair<int, std::array<std::uint16_t, 6>>> unit_registers;
  struct silence {
    int unit = 0;
    long after_reads = 0;
    double seconds = 0;
  };
  std::optional<silence> silent_unit;
  long delay_after_reads = 0;
  long delay_ms = 0;
  struct late_read {
    int unit = 0;
    long read = 0;
    long ms = 0;
  };
  std::optional<late_read> late;
  bool wire_time = false;
  fault read_fault = fault::none;
  long fault_after = 0;
};

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
  stop_requested = 1;
}

struct context_deleter {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
struct mapping_deleter {
  void operator()(modbus_mapping_t* mapping) const {
    modbus_mapping_free(mapping);
  }
};
using context_ptr = std::unique_ptr<modbus_t, context_deleter>;
using mapping_ptr = std::unique_ptr<modbus_mapping_t, mapping_deleter>;

long parse_number(std::string_view text, std::string_view option) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(copy.c_str(), &end, 0);
  if (copy.empty() || *end != '\0' || errno != 0) {
    throw std::runtime_error(fmt::format("{}: \"{}\" is not a number", option, text));
  }
  return value;
}

std::array<std::uint16_t, 6> parse_registers(std::string_view text) {
  std::array<std::uint16_t, 6> registers{};
  for (std::size_t i = 0; i < registers.size(); ++i) {
    const std::size_t comma = text.find(',');
    if ((comma == std::string_view::npos) != (i + 1 == registers.size())) {
      throw std::runtime_error("--regs: expected six comma-separated values");
    }
    const long value = parse_number(text.substr(0, comma), "--regs");
    if (value < 0 || value > 65535) throw std::runtime_error("--regs: values are 16-bit (0..65535)");
    registers[i] = static_cast<std::uint16_t>(value);
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return registers;
}

// "A:B:C" as three numbers; `shape` names them for the message.
std::array<long, 3> parse_three_numbers(std::string_view given, std::string_view option, std::string_view shape) {
  const std::size_t first = given.find(':');
  const std::size_t second = given.find(':', first == std::string_view::npos ? first : first + 1);
  if (second == std::string_view::npos) throw std::runtime_error(fmt::format("{}: expected {}", option, shape));
  return {parse_number(given.substr(0, first), option), parse_number(given.substr(first + 1, second - first - 1), option),
          parse_number(given.substr(second + 1), option)};
}

options parse_options(int argc, char** argv) {
  options parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw std::runtime_error(fmt::format("{} needs a value", option));
      return argv[++i];
    };
    if (option == "--tcp") {
      const std::string_view address = value();
      const std::size_t colon = address.rfind(':');
      if (colon == std::string_view::npos) throw std::runtime_error("--tcp: expected HOST:PORT");
      parsed.tcp_host = address.substr(0, colon);
      parsed.tcp_port = static_cast<int>(parse_number(address.substr(colon + 1), option));
    } else if (option == "--rtu") {
      parsed.rtu_device = std::string(value());
    } else if (option == "--baud") {
      parsed.baud = static_cast<int>(parse_number(value(), option));
    } else if (option == "--unit") {
      parsed.units.clear();
      std::string_view list = value();
      while (true) {
        const std::size_t comma = list.find(',');
        parsed.units.push_back(static_cast<int>(parse_number(list.substr(0, comma), option)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (option == "--word-order") {
      const std::string_view order = value();
      if (order != "low-first" && order != "high-first") {
        throw std::runtime_error("--word-order: low-first or high-first");
      }
      parsed.high_word_first = order == "high-first";
    } else if (option == "--regs") {
      parsed.fixed_registers = parse_registers(value());
    } else if (option == "--regs-for") {
      const std::string_view given = value();
      const std::size_t colon = given.find(':');
      if (colon == std::string_view::npos) throw std::runtime_error("--regs-for: expected N:A,B,C,D,E,F");
      parsed.unit_registers.emplace_back(static_cast<int>(parse_number(given.substr(0, colon), option)),
                                         parse_registers(given.substr(colon + 1)));
    } else if (option == "--delay-after") {
      const std::string_view given = value();
      const std::size_t colon = given.find(':');
      if (colon == std::string_view::npos) throw std::runtime_error("--delay-after: expected READS:MS");
      parsed.delay_after_reads = parse_number(given.substr(0, colon), option);
      parsed.delay_ms = parse_number(given.substr(colon + 1), option);
    } else if (option == "--late") {
      const std::array<long, 3> late = parse_three_numbers(value(), option, "N:READ:MS");
      parsed.late = options::late_read{static_cast<int>(late[0]), late[1], late[2]};
    } else if (option == "--wire-time") {
      parsed.wire_time = true;
    } else if (option == "--silence") {
      const std::array<long, 3> silence = parse_three_numbers(value(), option, "N:READS:SECONDS");
      parsed.silent_unit =
          options::silence{static_cast<int>(silence[0]), silence[1], static_cast<double>(silence[2])};
    } else if (option == "--fault") {
      const std::string_view name = value();
      const auto* found = std::find_if(std::begin(fault_names), std::end(fault_names),
                                       [&](const auto& entry) { return entry.first == name; });
      if (found == std::end(fault_names)) throw std::runtime_error(fmt::format("--fault: unknown mode {}", name));
      parsed.read_fault = found->second;
    } else if (option == "--fault-after") {
      parsed.fault_after = parse_number(value(), option);
    } else if (option == "--help" || option == "-h") {
      fmt::print("{}", usage);
      std::exit(0);
    } else {
      throw std::runtime_error(fmt::format("unknown option {}", option));
    }
  }
  return parsed;
}

void say(std::string_view text) {
  fmt::print("kalmeno-sim: {}\n", text);
  std::fflush(stdout);
}

// Channel k ramps through 4..20 mA once a minute, the three channels a third of a minute apart;
// each further module a seventh of a minute later.
float ramp_current(int channel, double seconds, std::size_t module) {
  const double phase = seconds / 60.0 + channel / 3.0 + static_cast<double>(module) / 7.0;
  return static_cast<float>(4.0 + 16.0 * (phase - std::floor(phase)));
}

void fill_input_registers(const options& opts, modbus_mapping_t* mapping, double seconds, int unit) {
  for (const auto& [registers_unit, registers] : opts.unit_registers) {
    if (registers_unit != unit) continue;
    std::copy(registers.begin(), registers.end(), mapping->tab_input_registers);
    return;
  }
  if (opts.fixed_registers) {
    std::copy(opts.fixed_registers->begin(), opts.fixed_registers->end(), mapping->tab_input_registers);
    return;
  }
  const auto module =
      static_cast<std::size_t>(std::find(opts.units.begin(), opts.units.end(), unit) - opts.units.begin());
  for (int channel = 0; channel < 3; ++channel) {
    const auto pattern = std::bit_cast<std::uint32_t>(ramp_current(channel, seconds, module));
    const auto low = static_cast<std::uint16_t>(pattern & 0xFFFF);
    const auto high = static_cast<std::uint16_t>(pattern >> 16);
    mapping->tab_input_registers[2 * channel] = opts.high_word_first ? high : low;
    mapping->tab_input_registers[2 * channel + 1] = opts.high_word_first ? low : high;
  }
}

struct server_state {
  const options& opts;
  modbus_mapping_t* mapping;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  long reads = 0;                 // reads received, for the fault mode
  long answered = 0;              // reads answered well since the client connected
  long silent_unit_answered = 0;  // reads the unit that goes silent answered
  long late_unit_reads = 0;       // reads the unit with one late reply received
  std::optional<std::chrono::steady_clock::time_point> silent_since;
  std::vector<std::uint8_t> pending;  // RTU bytes received but not yet a whole request
};

// Whether the unit that goes silent is silent now: from its reads answered on, for its seconds.
bool silent_now(server_state& state, int unit) {
  const auto& silence = state.opts.silent_unit;
  if (!silence || silence->unit != unit || state.silent_unit_answered < silence->after_reads) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!state.silent_since) {
    state.silent_since = now;
    say(fmt::format("unit {} goes silent for {} s", unit, silence->seconds));
  }
  return std::chrono::duration<double>(now - *state.silent_since).count() < silence->seconds;
}

// CRC-16/MODBUS of an RTU frame, sent low byte first; only needed to forge broken replies.
std::uint16_t modbus_crc(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

bool is_tcp(modbus_t* ctx) {
  return modbus_get_header_length(ctx) == 7;
}

// A well-formed reply to the read in `query` (header copied from the request), then the fault's change.
std::vector<std::uint8_t> forge_read_reply(modbus_t* ctx, const std::uint8_t* query, const modbus_mapping_t* mapping,
                                           fault kind) {
  const int offset = modbus_get_header_length(ctx);
  std::vector<std::uint8_t> frame(query, query + offset);
  frame.push_back(MODBUS_FC_READ_INPUT_REGISTERS);
  frame.push_back(12);
  for (int i = 0; i < 6; ++i) {
    frame.push_back(static_cast<std::uint8_t>(mapping->tab_input_registers[i] >> 8));
    frame.push_back(static_cast<std::uint8_t>(mapping->tab_input_registers[i] & 0xFF));
  }
  if (kind == fault::byte_count) frame[offset + 1] -= 2;
  if (kind == fault::function_code) frame[offset] = MODBUS_FC_READ_HOLDING_REGISTERS;
  if (kind == fault::unit_id) frame[offset - 1] ^= 0x01;
  if (is_tcp(ctx)) {
    if (kind == fault::transaction_id) frame[1] ^= 0x01;
    const auto length = static_cast<std::uint16_t>(frame.size() - 6);
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length & 0xFF);
  } else {
    const std::uint16_t crc = modbus_crc(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (kind == fault::bad_crc) frame.back() ^= 0xFF;
  }
  return frame;
}

// Sends raw bytes to the client; false once it is gone.
#ifdef _WIN32
// Forged replies go over TCP only here: libmodbus keeps the Windows serial handle to itself.
bool send_bytes(modbus_t* ctx, const std::uint8_t* bytes, std::size_t length) {
  if (!is_tcp(ctx)) return false;
  const SOCKET socket = static_cast<SOCKET>(modbus_get_socket(ctx));
  while (length > 0) {
    const int sent = send(socket, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}
#else
bool send_bytes(modbus_t* ctx, const std::uint8_t* bytes, std::size_t length) {
  const int fd = modbus_get_socket(ctx);
  while (length > 0) {
    const ssize_t sent = is_tcp(ctx) ? send(fd, bytes, length, MSG_NOSIGNAL) : write(fd, bytes, length);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}
#endif

// Closes the TCP connection with a reset (RST) rather than an orderly close.
void reset_connection(modbus_t* ctx) {
  linger abort_on_close{};
  abort_on_close.l_onoff = 1;
  setsockopt(modbus_get_socket(ctx), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
             sizeof abort_on_close);
  modbus_close(ctx);
}

// Answers a read that falls under the fault mode.
void answer_faulty_read(modbus_t* ctx, const server_state& state, const std::uint8_t* query) {
  const fault kind = state.opts.read_fault;
  if (kind == fault::silent) return;
  if (kind == fault::exception) {
    modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    return;
  }
  if (kind == fault::reset) {
    reset_connection(ctx);
    return;
  }
  const std::vector<std::uint8_t> reply = forge_read_reply(ctx, query, state.mapping, kind);
  if (kind == fault::truncated) {
    send_bytes(ctx, reply.data(), reply.size() / 2);
  } else if (kind != fault::drip) {
    send_bytes(ctx, reply.data(), reply.size());
  } else {
    for (std::size_t i = 0; i < reply.size() && !stop_requested && send_bytes(ctx, &reply[i], 1); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  }
}

void answer(modbus_t* ctx, server_state& state, const std::uint8_t* query, int length) {
  const int offset = modbus_get_header_length(ctx);
  const int unit = query[offset - 1];
  const std::vector<int>& units = state.opts.units;
  // Another unit's request: a real bus stays silent.
  if (std::find(units.begin(), units.end(), unit) == units.end() || silent_now(state, unit)) return;
  const std::uint8_t function = query[offset];
  if (function == MODBUS_FC_READ_INPUT_REGISTERS) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - state.started;
    fill_input_registers(state.opts, state.mapping, elapsed.count(), unit);
    if (state.opts.read_fault != fault::none && ++state.reads > state.opts.fault_after) {
      return answer_faulty_read(ctx, state, query);
    }
    if (state.opts.wire_time && !is_tcp(ctx)) {
      // The request (8 bytes) and the reply (5 + 12 bytes), each followed by 3.5 characters of silence.
      const double characters = 8 + 3.5 + 17 + 3.5;
      std::this_thread::sleep_for(std::chrono::duration<double>(characters * 10 / state.opts.baud));
    }
    if (state.opts.delay_ms > 0 && state.answered >= state.opts.delay_after_reads) {
      std::this_thread::sleep_for(std::chrono::milliseconds(state.opts.delay_ms));
    }
    const auto& late = state.opts.late;
    if (late && late->unit == unit && ++state.late_unit_reads == late->read) {
      say(fmt::format("unit {}: read {} answered {} ms late", unit, late->read, late->ms));
      std::this_thread::sleep_for(std::chrono::milliseconds(late->ms));
    }
    ++state.answered;
    if (state.opts.silent_unit && state.opts.silent_unit->unit == unit) ++state.silent_unit_answered;
  } else if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    const int address = (query[offset + 1] << 8) | query[offset + 2];
    const int value = (query[offset + 3] << 8) | query[offset + 4];
    say(fmt::format("{}holding register {} <- {}", units.size() > 1 ? fmt::format("unit {}: ", unit) : "", address,
                    value));
  }
  modbus_reply(ctx, query, length, state.mapping);
}

enum class readiness { readable, idle, gone };

// Waits up to 200 ms for `fd` to become readable, so a stop request is noticed within that time.
// `gone` when the peer hung up or the device vanished: polling it again would return at once, forever.
// A Windows serial port cannot be polled: there the next receive simply blocks.
#ifdef _WIN32
readiness wait_readable(modbus_t* ctx, int fd) {
  if (!is_tcp(ctx)) return readiness::readable;
  WSAPOLLFD watched{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  if (WSAPoll(&watched, 1, 200) <= 0) return readiness::idle;
  return (watched.revents & (POLLERR | POLLNVAL)) ? readiness::gone : readiness::readable;
}

void close_listener(int listener) {
  closesocket(static_cast<SOCKET>(listener));
}
#else
readiness wait_readable(modbus_t*, int fd) {
  pollfd watched{fd, POLLIN, 0};
  if (poll(&watched, 1, 200) <= 0) return readiness::idle;
  if (watched.revents & (POLLERR | POLLNVAL)) return readiness::gone;
  // A TCP peer that closed still reads as end of file, which libmodbus reports; a hung-up
  // serial line has nothing left to read.
  if ((watched.revents & POLLHUP) && !(watched.revents & POLLIN)) return readiness::gone;
  return readiness::readable;
}

void close_listener(int listener) {
  close(listener);
}
#endif

// The requests this module answers (Read Input Registers, Write Single Register) take 8 bytes
// on a serial line: unit, function, two words, CRC.
constexpr std::size_t rtu_request_size = 8;

// Takes the next whole request of any unit out of the RTU bytes received; its length, or 0 when
// none is whole yet. Bytes that do not begin a request with a good CRC are dropped one by one.
int take_rtu_request(server_state& state, std::uint8_t* query) {
  std::vector<std::uint8_t>& bytes = state.pending;
  while (bytes.size() >= rtu_request_size) {
    const std::uint16_t crc = modbus_crc(bytes.data(), rtu_request_size - 2);
    if (bytes[rtu_request_size - 2] == (crc & 0xFF) && bytes[rtu_request_size - 1] == (crc >> 8)) {
      std::copy_n(bytes.begin(), rtu_request_size, query);
      bytes.erase(bytes.begin(), bytes.begin() + rtu_request_size);
      return static_cast<int>(rtu_request_size);
    }
    bytes.erase(bytes.begin());
  }
  return 0;
}

// Receives one request: over TCP through libmodbus; on a serial line read by hand, because
// libmodbus's RTU server drops every request but those of its one unit id, and a line holds
// several modules. -1 when the connection failed.
int receive_request(modbus_t* ctx, [[maybe_unused]] server_state& state, std::uint8_t* query) {
#ifdef _WIN32
  return modbus_receive(ctx, query);  // one unit only: Windows keeps its serial handle to libmodbus
#else
  if (is_tcp(ctx)) return modbus_receive(ctx, query);
  std::array<std::uint8_t, 256> chunk{};
  const ssize_t got = read(modbus_get_socket(ctx), chunk.data(), chunk.size());
  if (got > 0) state.pending.insert(state.pending.end(), chunk.begin(), chunk.begin() + got);
  return take_rtu_request(state, query);
#endif
}

// Answers requests until a stop is requested or the client goes away; true when it went away.
// A TCP client that goes away ends the connection; a serial line stays open through bad frames.
bool serve_client(modbus_t* ctx, server_state& state) {
  std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
  while (!stop_requested) {
    if (modbus_get_socket(ctx) == -1) return true;  // the connection was reset on purpose
    int length = is_tcp(ctx) ? 0 : take_rtu_request(state, query.data());
    if (length == 0) {
      const readiness ready = wait_readable(ctx, modbus_get_socket(ctx));
      if (ready == readiness::gone) return true;
      if (ready == readiness::idle) continue;
      length = receive_request(ctx, state, query.data());
    }
    if (length == -1 && is_tcp(ctx)) return true;
    if (length > 0) answer(ctx, state, query.data(), length);
  }
  return false;
}

void serve_tcp(const options& opts, server_state& state) {
  context_ptr ctx(modbus_new_tcp(opts.tcp_host.c_str(), opts.tcp_port));
  if (!ctx) throw std::runtime_error("cannot create the TCP server");
  const int listener = modbus_tcp_listen(ctx.get(), 1);
  if (listener == -1) throw std::runtime_error(fmt::format("cannot listen: {}", modbus_strerror(errno)));
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  say(fmt::format("listening on {}:{}", opts.tcp_host, ntohs(bound.sin_port)));

  int server_socket = listener;
  while (!stop_requested) {
    if (wait_readable(ctx.get(), listener) != readiness::readable) continue;
    if (modbus_tcp_accept(ctx.get(), &server_socket) == -1) continue;
    say("client connected");
    state.answered = 0;
    serve_client(ctx.get(), state);
    modbus_close(ctx.get());
    say(fmt::format("client disconnected after {} reads answered", state.answered));
  }
  close_listener(listener);
}

void serve_rtu(const options& opts, server_state& state) {
  context_ptr ctx(modbus_new_rtu(opts.rtu_device->c_str(), opts.baud, 'N', 8, 1));
  if (!ctx) throw std::runtime_error("cannot create the RTU server");
  if (modbus_set_slave(ctx.get(), opts.units.front()) == -1)
    throw std::runtime_error("--unit: not a valid RTU address");
  if (modbus_connect(ctx.get()) == -1) {
    throw std::runtime_error(fmt::format("cannot open {}: {}", *opts.rtu_device, modbus_strerror(errno)));
  }
  say(fmt::format("serving RTU on {} at {} baud", *opts.rtu_device, opts.baud));
  if (serve_client(ctx.get(), state)) {
    throw std::runtime_error(fmt::format("the serial line {} is gone", *opts.rtu_device));
  }
}

// SIGINT and SIGTERM end the server at its next look at the stop flag (within 200 ms).
void install_stop_handlers() {
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const options opts = parse_options(argc, argv);
    mapping_ptr mapping(modbus_mapping_new_start_address(0, 0, 0, 0, 0, 7, 0, 6));
    if (!mapping) throw std::runtime_error("cannot allocate the register map");
    server_state state{opts, mapping.get(), std::chrono::steady_clock::now(), 0, 0, 0, 0, std::nullopt, {}};
    fill_input_registers(opts, mapping.get(), 0.0, opts.units.front());
    install_stop_handlers();
    if (opts.rtu_device) {
      serve_rtu(opts, state);
    } else {
      serve_tcp(opts, state);
    }
    say("stopped");
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "kalmeno-sim: {}\n", e.what());
    return 2;
  }
}
