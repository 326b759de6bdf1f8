// SPDX-License-Identifier: MIT
// libFuzzer target for the connector: every input is one connection, started
// by one of the C or C++ forms with a short time limit and options of the
// input's, driven by a poll loop that may come late, and its end must keep
// the documented rules: status 0 comes with a socket connected to our own
// accepting listener, a second result is no success, any other status is
// one the documentation names, and every descriptor comes back.
//
// Input: byte 0 the form and socket type, byte 1 the time limit, byte 2 the
// options, byte 3 the kinds of the three addresses "relay" and "localhost"
// resolve to (and of a list), byte 4 how late the loop starts; the rest, up
// to a NUL, is the host specification.
//
// No connection leaves the program's own listeners: the connect() below
// sends every attempt to one of them, chosen by the port asked for. Every
// name is the scripted resolver's: "relay" and "localhost" resolve to the
// input's addresses, other names find nothing. Only numeric hosts reach the
// C library's resolver, in the caller's thread: a name it answered would
// open the hosts file on a worker thread, which an abandoned lookup keeps
// running while the descriptors are counted.

#include <quarn/connect.h>
#include <quarn/connect.hpp>

#include "support/loopback.h"
#include "support/scripted_resolver.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct endpoints {
  loopback::listener accepting{AF_INET, loopback::listener::kind::draining};
  loopback::listener silent{AF_INET, loopback::listener::kind::silent};
  int refusing = loopback::refusing_port(AF_INET);
  int port_for(unsigned kind) const {
    return kind == 0 ? accepting.port() : kind == 1 ? refusing : silent.port();
  }
};

endpoints *the_endpoints;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "connector_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

// Every attempt goes to one of our listeners: 127.0.0.1, or its v4-mapped
// form for an IPv6 socket, at the port of the kind the port asked for picks.
extern "C" int connect(int fd, const sockaddr *address, socklen_t length) {
  using connect_function = int(int, const sockaddr *, socklen_t);
  static auto *next = reinterpret_cast<connect_function *>(dlsym(RTLD_NEXT, "connect"));
  if (the_endpoints == nullptr) {
    return next(fd, address, length);  // the listeners being made
  }
  sockaddr_in6 to{};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port =
        htons(static_cast<std::uint16_t>(the_endpoints->port_for(ntohs(v4.sin_port) % 3)));
    return next(fd, reinterpret_cast<const sockaddr *>(&v4), sizeof v4);
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    std::memcpy(&to, address, sizeof to);
    std::memset(&to.sin6_addr, 0, sizeof to.sin6_addr);
    to.sin6_addr.s6_addr[10] = 0xff;
    to.sin6_addr.s6_addr[11] = 0xff;
    to.sin6_addr.s6_addr[12] = 127;
    to.sin6_addr.s6_addr[15] = 1;
    to.sin6_scope_id = 0;
    to.sin6_port =
        htons(static_cast<std::uint16_t>(the_endpoints->port_for(ntohs(to.sin6_port) % 3)));
    return next(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  errno = EAFNOSUPPORT;
  return -1;
}

namespace {

// The statuses a connection may end with.
bool documented(int status, int error) {
  switch (status) {
    case EAI_SYSTEM:
      return error == ETIMEDOUT || error == ECONNREFUSED || error == EAFNOSUPPORT ||
             error == EPROTONOSUPPORT || error == EINVAL || error == EPROTOTYPE ||
             error == ESOCKTNOSUPPORT || error == EOPNOTSUPP || error == EMFILE;
    case EAI_NONAME:
    case EAI_SERVICE:
    case EAI_FAMILY:
    case EAI_SOCKTYPE:
    case EAI_AGAIN:
    case EAI_MEMORY:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return true;
    default: return false;
  }
}

// Descriptors open in the program, but those of the accepting listener,
// whose thread accepts and closes connections at its own pace: it may close
// one between our two looks at it, so EBADF from either means not open.
int open_descriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in self{};
    socklen_t length = sizeof self;
    if (fcntl(fd, F_GETFD) < 0) {
      continue;
    }
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length) != 0) {
      count += errno == EBADF ? 0 : 1;
      continue;
    }
    const bool listeners =
        self.sin_family == AF_INET && ntohs(self.sin_port) == the_endpoints->accepting.port();
    count += listeners ? 0 : 1;
  }
  return count;
}

void check_socket(int fd) {
  check(fd >= 0, "status 0 without a socket");
  int type = 0;
  socklen_t length = sizeof type;
  check(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0, "status 0 with a dead socket");
  if (type == SOCK_STREAM) {
    check(loopback::peer_port(fd) == the_endpoints->accepting.port(),
          "a stream connected to what is not our accepting listener");
  }
}

// Drives c with poll, late_ms after the start; checks its ending.
void drive(quarn_connector *c, int late_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
  std::vector<pollfd> fds(2);
  int ready = 0;
  while (quarn_connector_process(c, fds.data(), ready) != 0) {
    int timeout_ms = -1;
    int n = quarn_connector_fds(c, fds.data(), static_cast<int>(fds.size()), &timeout_ms);
    if (n > static_cast<int>(fds.size())) {
      fds.resize(static_cast<std::size_t>(n));
      n = quarn_connector_fds(c, fds.data(), n, &timeout_ms);
    }
    check(timeout_ms >= 0 || n > 0, "nothing to wait for and no time to come back");
    ready = poll(fds.data(), static_cast<nfds_t>(n), timeout_ms) < 0 ? 0 : n;
  }
  int fd = -1;
  const int status = quarn_connector_result(c, &fd);
  const int error = errno;
  if (status == 0) {
    check_socket(fd);
    close(fd);
    int again = -1;
    check(quarn_connector_result(c, &again) == EAI_SYSTEM && errno == EALREADY,
          "a second result that is not EALREADY");
  } else {
    check(documented(status, error), "an undocumented status");
  }
  const int count = quarn_connector_attempts(c, nullptr, 0);
  std::vector<quarn_connect_attempt> attempts(static_cast<std::size_t>(count));
  quarn_connector_attempts(c, attempts.data(), count);
  int connected = 0;
  for (const quarn_connect_attempt &a : attempts) {
    connected += a.error == 0;
    check(a.ended_ms >= a.started_ms, "an attempt that ended before it began");
  }
  check(connected == (status == 0 ? 1 : 0), "attempts disagree with the result");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (the_endpoints == nullptr) {
    the_endpoints = new endpoints;  // NOLINT: kept for the whole run
  }
  if (size < 5) {
    return 0;
  }
  const int descriptors = open_descriptors();
  const unsigned form = data[0] & 3;
  static const int socktypes[] = {0, SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
  const int socktype = socktypes[(data[0] >> 2) & 3];
  const int timeout_ms = 1 + data[1] % 48;
  quarn_connect_options options{};
  options.attempt_delay_ms = data[2] & 0x0f;
  options.family = (data[2] >> 4) % 3 == 0 ? 0 : (data[2] >> 4) % 3 == 1 ? AF_INET : AF_INET6;
  options.first_family_count = data[2] >> 6;
  const int late_ms = data[4] % 16;
  const std::string spec(reinterpret_cast<const char *>(data) + 5,
                         strnlen(reinterpret_cast<const char *>(data) + 5, size - 5));

  // "relay" and "localhost", and a list: three addresses of the kinds byte
  // 3 gives, as port numbers the connect() above reads.
  loopback::address_list list;
  for (int i = 0; i < 3; ++i) {
    const unsigned kind = (data[3] >> (2 * i)) & 3;
    const int family = kind == 3 ? AF_INET6 : AF_INET;
    list.add(family, 3 * (i + 1) + static_cast<int>(kind % 3), i == 1 ? SOCK_DGRAM : SOCK_STREAM,
             0);
  }
  for (const char *name : {"relay", "localhost"}) {
    scripted_answer(name, AF_UNSPEC, 0, list.head(), data[3] >> 6);
  }

  quarn_connector *c = nullptr;
  switch (form) {
    case 0:
      if (quarn_connector_start(&c, spec.c_str(), socktype, 0, timeout_ms, &options) == 0) {
        drive(c, late_ms);
      }
      break;
    case 1:
      if (quarn_connector_start_addresses(&c, list.head(), timeout_ms, &options) == 0) {
        drive(c, late_ms);
      }
      break;
    case 2: {
      std::error_code ec;
      quarn::connector cxx = quarn::connector::start(
          spec, 0, socktype, std::chrono::milliseconds(timeout_ms), ec, &options);
      if (!ec) {
        drive(cxx.get(), late_ms);
        std::error_code again;
        check(!cxx.result(again) && again, "C++ result() after the hand-over is no error");
      }
      break;
    }
    default: {
      std::error_code ec;
      const quarn::unique_fd fd =
          quarn::connect_hostspec(spec, 0, socktype, std::chrono::milliseconds(timeout_ms), ec);
      if (!ec) {
        check_socket(fd.get());
      } else if (ec.category() == quarn::resolver_category()) {
        check(documented(ec.value(), 0), "an undocumented status");
      } else {
        check(documented(EAI_SYSTEM, ec.value()), "an undocumented error");
      }
    }
  }
  quarn_connector_free(c);
  scripted_reset();  // dropped lookups answer now
  // A worker of an abandoned lookup checks that sockets can be opened, so a
  // few may be open a moment longer, as they may have been at the first
  // count (fewer now is no leak); one left open stays so.
  int left = open_descriptors();
  for (int waited_ms = 0; left > descriptors && waited_ms < 1000; ++waited_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left = open_descriptors();
  }
  check(left <= descriptors, "a descriptor left open");
  return 0;
}
