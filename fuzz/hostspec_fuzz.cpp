// SPDX-License-Identifier: MIT
// libFuzzer target: every input is one call, and the stand-in resolver's
// record of it must match an independent reading of the input; the
// connecting reading (brackets) of the same text is checked beside it.
//
// Input: byte 0 chooses the entry point, the caller's socket type and the
// resolver's answer; bytes 1-4 are the caller's port (little-endian); the rest,
// up to a NUL, is the host specification.

#include <quarn/hostspec.h>

#include "hostspec_request.h"
#include "support/fake_resolver.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "hostspec_fuzz: %s\n", what);
    std::abort();
  }
}

struct expected_request {
  std::string_view host;
  int socktype;
  int protocol;
  int port;  // with a colon, the port text is read separately
  const char *port_text;
};

// The documented syntax, read the plain way, for comparison.
expected_request read_spec(const char *spec, int socktype, int port) {
  struct row {
    std::string_view prefix;
    int socktype, protocol, default_port;
  };
  static const row rows[] = {{"http://", SOCK_STREAM, IPPROTO_TCP, 80},
                             {"http/", SOCK_STREAM, IPPROTO_TCP, 80},
                             {"tcp/", SOCK_STREAM, IPPROTO_TCP, 0},
                             {"udp/", SOCK_DGRAM, IPPROTO_UDP, 0}};
  std::string_view text(spec);
  expected_request e{{}, socktype, 0, port, nullptr};
  for (const row &r : rows) {
    if (text.substr(0, r.prefix.size()) == r.prefix) {
      e.socktype = r.socktype;
      e.protocol = r.protocol;
      e.port = port != 0 ? port : r.default_port;
      text.remove_prefix(r.prefix.size());
      break;
    }
  }
  const std::size_t colon = text.find(':');
  e.host = text.substr(0, colon);
  if (colon != std::string_view::npos) {
    e.port_text = text.data() + colon + 1;
  }
  return e;
}

// strtol with base 0 on a 32-bit long, from the C library's 64-bit strtoll:
// clamping its result gives the same number. Unusable where the C library
// reads C23 binary literals.
bool oracle_usable() {
  static const bool usable = std::strtoll("0b1", nullptr, 0) == 0;
  return usable;
}

std::int32_t oracle_port(const char *text) {
  const long long value = std::strtoll(text, nullptr, 0);
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  if (value < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<std::int32_t>(value);
}

bool is_decimal_uint32(std::string_view service) {
  if (service.empty() || (service.size() > 1 && service[0] == '0')) {
    return false;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(service.data(), service.data() + service.size(), value);
  return ec == std::errc() && end == service.data() + service.size();
}

// The connecting reading of the same text: after the prefix, "[" starts a
// host that ends at the first "]", which only ":port" or the end may follow;
// any other text reads as the resolver reads it.
void check_connect_reading(const std::string &spec, int socktype, int port) {
  quarn_internal::hostspec_request request{};
  const int status = quarn_internal::build_request(spec.c_str(), socktype, port,
                                                   quarn_internal::brackets::address, request);
  const expected_request plain = read_spec(spec.c_str(), socktype, port);
  const char *rest = plain.host.data();  // the text after the prefix
  if (*rest != '[') {
    check(!request.bracketed, "bracketed without a bracket");
    check(status == (plain.host.size() > 255 ? EAI_NONAME : 0), "connect reading refused");
    check(status != 0 || request.host == plain.host, "connect reading of a plain host");
    return;
  }
  const std::string_view inner(rest + 1);
  const std::size_t close = inner.find(']');
  const bool ends_well = close != std::string_view::npos && close < 256 &&
                         (close + 1 == inner.size() || inner[close + 1] == ':');
  if (!ends_well) {
    check(status == EAI_NONAME, "bad bracketed host not refused");
    return;
  }
  check(status == 0 && request.bracketed, "bracketed host refused");
  check(request.host == inner.substr(0, close), "bracketed host text");
  check(request.socktype == plain.socktype && request.protocol == plain.protocol,
        "bracketed socket type or protocol");
  if (close + 1 == inner.size()) {
    check(request.port == plain.port, "bracketed host without a port lost the default");
  } else if (oracle_usable()) {
    check(request.port == oracle_port(inner.data() + close + 2), "bracketed port");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 5) {
    return 0;
  }
  const bool short_entry = (data[0] & 0x4) != 0;
  const int socktypes[] = {0, SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
  const int socktype = short_entry ? 0 : socktypes[data[0] & 0x3];
  const int answer = (data[0] & 0x8) != 0 ? EAI_AGAIN : 0;
  std::uint32_t port_bits = 0;
  for (int i = 4; i >= 1; --i) {
    port_bits = (port_bits << 8) | data[i];
  }
  int port = 0;
  std::memcpy(&port, &port_bits, sizeof port);
  // The module, like the reading below, sees the text up to its first NUL.
  const std::string spec(reinterpret_cast<const char *>(data + 5), size - 5);

  addrinfo sentinel{};
  addrinfo answer_list{};
  addrinfo *res = &sentinel;
  fake_resolver_answer(answer, &answer_list);
  const int status = short_entry ? quarn_getaddrinfo_hostspec(spec.c_str(), port, &res)
                                 : quarn_getaddrinfo_hostspec2(spec.c_str(), socktype, port, &res);

  check_connect_reading(spec, short_entry ? 0 : socktype, port);
  const fake_resolver_request &r = *fake_resolver_last();
  const expected_request e = read_spec(spec.c_str(), socktype, port);
  check(r.calls <= 1, "resolver called more than once");
  if (e.host.size() > 255) {
    check(status == EAI_NONAME, "over-long host not refused with EAI_NONAME");
    check(r.calls == 0, "over-long host reached the resolver");
    check(res == &sentinel, "res written on refusal");
    return 0;
  }
  check(r.calls == 1, "resolver not called");
  check(status == answer, "status not passed through");
  check(res == (answer == 0 ? &answer_list : &sentinel), "res not the resolver's");
  check(!r.host_is_null && !r.service_is_null && !r.hints_is_null, "null argument");
  check(r.host == e.host, "host text is not the host part");
  check(std::strlen(r.host) <= 255, "host text longer than 255");
  check(is_decimal_uint32(r.service), "service text not a 32-bit decimal number");
  if (e.port_text == nullptr) {
    check(r.service == std::to_string(static_cast<std::uint32_t>(e.port)), "wrong default port");
  } else if (oracle_usable()) {
    const auto bits = static_cast<std::uint32_t>(oracle_port(e.port_text));
    check(r.service == std::to_string(bits), "port text read differently from strtol");
  }
  check(r.hints.ai_socktype == e.socktype, "hint socket type");
  check(r.hints.ai_protocol == e.protocol, "hint protocol");
  check(r.hints.ai_flags == 0 && r.hints.ai_family == 0 && r.hints.ai_addrlen == 0 &&
            r.hints.ai_addr == nullptr && r.hints.ai_canonname == nullptr &&
            r.hints.ai_next == nullptr,
        "hints not zero but socket type and protocol");
  check(r.res == &res, "resolver got another res");
  return 0;
}
