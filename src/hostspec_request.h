// SPDX-License-Identifier: MIT
// Internal to both libraries: the resolver request a host specification turns
// into, prefix, host, port and service text, all on the caller's stack (no
// allocation, no I/O). libquarn, libquarn-connect and the tool compile this
// one definition each, hidden, so that they can never read a host
// specification differently; it is inline so that each caller's compiler
// sees it whole (the resolver module's own work is little more than this).
#ifndef QUARN_SRC_HOSTSPEC_REQUEST_H
#define QUARN_SRC_HOSTSPEC_REQUEST_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quarn_internal {

// 255 characters and the NUL; the largest decimal port text and the NUL.
constexpr std::size_t host_capacity = 256;
constexpr std::size_t service_capacity = 32;

struct hostspec_request {
  char host[host_capacity];
  char service[service_capacity];
  int socktype;
  int protocol;
  std::int32_t port;  // the effective port, in host byte order, as read
  bool bracketed;     // the host was written in brackets, "[::1]:80"
};

// How a host in brackets is read. The resolver functions pass text on as
// written (the host of "[::1]:80" is "["); connecting reads "[address]" as
// one numeric host, since such text never resolved before.
enum class brackets { as_written, address };

namespace request_detail {

struct prefix_row {
  std::string_view text;
  int socktype;
  int protocol;
  int default_port;  // 0: none
};

// Searched in this order; the first row that matches wins.
inline constexpr prefix_row prefix_table[] = {
    {"http://", SOCK_STREAM, IPPROTO_TCP, 80},
    {"http/", SOCK_STREAM, IPPROTO_TCP, 80},
    {"tcp/", SOCK_STREAM, IPPROTO_TCP, 0},
    {"udp/", SOCK_DGRAM, IPPROTO_UDP, 0},
};

// strncmp(spec, prefix, prefix length) == 0, inlined: the table is constant,
// so the compiler unrolls this into a few byte compares. A shorter text
// differs at its NUL.
inline bool starts_with(const char *spec, std::string_view prefix) noexcept {
#pragma GCC unroll 8
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (spec[i] != prefix[i]) {
      return false;
    }
  }
  return true;
}

inline const prefix_row *find_prefix(const char *spec) noexcept {
  const auto *row = std::find_if(std::begin(prefix_table), std::end(prefix_table),
                                 [spec](const prefix_row &r) { return starts_with(spec, r.text); });
  return row != std::end(prefix_table) ? row : nullptr;
}

// The six characters isspace accepts in the C locale.
inline bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Digit value of every byte in bases up to 16; 16 for anything else. A table,
// since the port loop looks up each character once.
inline constexpr auto digit_values = [] {
  std::array<unsigned char, 256> values{};
  for (unsigned char &value : values) {
    value = 16;
  }
  for (unsigned i = 0; i < 10; ++i) {
    values['0' + i] = static_cast<unsigned char>(i);
  }
  for (unsigned i = 0; i < 6; ++i) {
    values['a' + i] = values['A' + i] = static_cast<unsigned char>(10 + i);
  }
  return values;
}();

inline unsigned digit_value(char c) noexcept { return digit_values[static_cast<unsigned char>(c)]; }

// Reads a port as strtol(text, nullptr, 0) does with a 32-bit long in the C
// locale, on every C library: white space, one sign, then 0x/0X hexadecimal,
// 0 octal or decimal (no 0b form); stops at the first other character; no
// digits give 0; a value out of range gives the nearest int32 end. Reading
// stops once the value is clamped, since the rest cannot change it.
inline std::int32_t read_port(const char *text) noexcept {
  while (is_space(*text)) {
    ++text;
  }
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') {
    ++text;
  }
  unsigned base = 10;
  if (*text == '0') {
    base = 8;
    if ((text[1] == 'x' || text[1] == 'X') && digit_value(text[2]) < 16) {
      base = 16;
      text += 2;
    }
  }
  // No overflow: magnitude <= limit < 2^32 before each step, so the product
  // stays below 2^37.
  const std::uint64_t limit = negative ? UINT64_C(0x80000000) : UINT64_C(0x7fffffff);
  std::uint64_t magnitude = 0;
  for (unsigned digit = digit_value(*text); digit < base; digit = digit_value(*++text)) {
    magnitude = magnitude * base + digit;
    if (magnitude > limit) {
      magnitude = limit;
      break;
    }
  }
  // Two's complement: 0 - 2^31 is INT32_MIN's bit pattern.
  const auto bits = static_cast<std::uint32_t>(magnitude);
  return static_cast<std::int32_t>(negative ? 0U - bits : bits);
}

// Writes value as decimal text and a NUL; to holds at least 11 bytes. Our own,
// like read_port, so that the library needs nothing of a C++ runtime.
inline void write_decimal(std::uint32_t value, char *to) noexcept {
  char digits[10];
  char *first = std::end(digits);
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const auto length = static_cast<std::size_t>(std::end(digits) - first);
  std::memcpy(to, first, length);
  to[length] = '\0';
}

// The host of a bracketed specification, "[address]" then ":port" or the end;
// sets *after to the character after "]". Null when the text has no "]" in
// reach or anything else follows it.
inline const char *bracketed_host_end(const char *text, const char **after) noexcept {
  const std::size_t scanned = strnlen(text, host_capacity + 1);
  const auto *close = static_cast<const char *>(std::memchr(text, ']', scanned));
  if (close == nullptr || (close[1] != ':' && close[1] != '\0')) {
    return nullptr;
  }
  *after = close + 1;
  return close;
}

}  // namespace request_detail

// Fills request from hostspec, the caller's socket type and default port.
// Returns 0, or EAI_NONAME for a host of more than 255 characters (and, when
// brackets are read, for text after "]" that is not ":port").
inline int build_request(const char *hostspec, int socktype, int port, brackets mode,
                         hostspec_request &request) noexcept {
  using namespace request_detail;
  int protocol = 0;
  if (const prefix_row *row = find_prefix(hostspec)) {
    socktype = row->socktype;
    protocol = row->protocol;
    if (port == 0) {
      port = row->default_port;
    }
    hostspec += row->text.size();
  }

  request.bracketed = mode == brackets::address && *hostspec == '[';
  const char *host = hostspec;
  const char *host_end = nullptr;
  const char *colon = nullptr;
  if (request.bracketed) {
    const char *after = nullptr;
    host_end = bracketed_host_end(++host, &after);
    if (host_end == nullptr) {
      return EAI_NONAME;
    }
    colon = *after == ':' ? after : nullptr;
  } else {
    // Bounded: a host that does not end within the buffer is refused, so no
    // call reads further than the prefix and 256 characters (plus the port).
    const std::size_t scanned = strnlen(host, host_capacity);
    colon = static_cast<const char *>(std::memchr(host, ':', scanned));
    host_end = colon != nullptr ? colon : host + scanned;
  }
  // A longer host is refused rather than cut: the cut name is one the caller
  // never gave.
  const auto host_length = static_cast<std::size_t>(host_end - host);
  if (host_length >= host_capacity) {
    return EAI_NONAME;
  }
  if (colon != nullptr) {
    port = read_port(colon + 1);
  }

  std::memcpy(request.host, host, host_length);
  request.host[host_length] = '\0';
  // A negative port is written as the unsigned number with the same bits.
  write_decimal(static_cast<std::uint32_t>(port), request.service);
  request.socktype = socktype;
  request.protocol = protocol;
  request.port = port;
  return 0;
}

}  // namespace quarn_internal

#endif
