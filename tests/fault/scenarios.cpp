// SPDX-License-Identifier: MIT
// One fault-injection scenario, run under libquarn_fault.so by fault_driver:
//   quarn_fault_scenario NAME ACCEPTING_PORT
// Names come from QUARN_TEST_HOSTS ("relay": a silent address, then the
// accepting one; "missing": none). Prints what came of the call and what
// was left behind once the library settled:
//   outcome STATUS ERRNO USABLE
//   leaks DESCRIPTORS ALLOCATIONS LISTS

#include <quarn/connect.h>
#include <quarn/hostspec.h>
#include <quarn/connect.hpp>
#include <quarn/hostspec.hpp>

#include "fault.h"
#include "support/loopback.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
constexpr int limit_ms = 2000;  // every connection's time limit
int accepting_port = 0;

struct outcome {
  int status = 0;
  int error = 0;
  bool usable = false;
};

// The accepting endpoint as a numeric host specification.
std::string numeric_spec() { return "tcp/127.0.0.1:" + std::to_string(accepting_port); }

bool usable_socket(int fd) { return fd >= 0 && loopback::peer_port(fd) == accepting_port; }

outcome from_status(int status, int fd) {
  outcome o{status, status == EAI_SYSTEM ? errno : 0, status == 0 && usable_socket(fd)};
  if (status == 0) {
    close(fd);
  }
  return o;
}

outcome from_code(const std::error_code &ec) {
  if (!ec) {
    return {};
  }
  if (ec.category() == quarn::resolver_category()) {
    return {ec.value(), 0, false};
  }
  return {EAI_SYSTEM, ec.value(), false};
}

outcome blocking(const char *spec) {
  int fd = -1;
  const int status = quarn_connect_hostspec(spec, 0, 0, limit_ms, &fd);
  return from_status(status, fd);
}

// fds / process / result / free of a connector that start() began, in a
// poll loop of the caller's; the loop's first process comes after late_ms.
outcome run_connector(const std::function<int(quarn_connector **)> &start, int late_ms = 0) {
  quarn_connector *c = nullptr;
  const int started = start(&c);
  if (started != 0) {
    return {started, started == EAI_SYSTEM ? errno : 0, false};
  }
  std::this_thread::sleep_for(milliseconds(late_ms));
  std::vector<pollfd> fds(4);
  int ready = 0;
  while (quarn_connector_process(c, fds.data(), ready) != 0) {
    int timeout_ms = -1;
    int count = quarn_connector_fds(c, fds.data(), static_cast<int>(fds.size()), &timeout_ms);
    if (count > static_cast<int>(fds.size())) {
      fds.resize(static_cast<std::size_t>(count));
      count = quarn_connector_fds(c, fds.data(), count, &timeout_ms);
    }
    ready = poll(fds.data(), static_cast<nfds_t>(count), timeout_ms) < 0 ? 0 : count;
  }
  int fd = -1;
  const int status = quarn_connector_result(c, &fd);
  const outcome o = from_status(status, fd);
  quarn_connector_free(c);
  return o;
}

outcome connector(const char *spec, int timeout_ms = limit_ms, int late_ms = 0) {
  return run_connector(
      [&](quarn_connector **c) {
        return quarn_connector_start(c, spec, 0, 0, timeout_ms, nullptr);
      },
      late_ms);
}

// A list long enough that copying it grows the connector's arrays: the
// accepting endpoint, then the same endpoint under eleven protocols that
// socket() refuses, tried only when the first attempt fails.
outcome connector_list() {
  loopback::address_list list;
  list.add(AF_INET, accepting_port);
  for (int protocol = 200; protocol <= 210; ++protocol) {
    list.add(AF_INET, accepting_port, SOCK_STREAM, protocol);
  }
  return run_connector([&](quarn_connector **c) {
    return quarn_connector_start_addresses(c, list.head(), limit_ms, nullptr);
  });
}

outcome resolved(const quarn::addrinfo_list &list, const std::error_code &ec) {
  outcome o = from_code(ec);
  o.usable = !ec && list && list.get()->ai_addr != nullptr;
  return o;
}

template <typename Call>
outcome catching(Call call) {
  try {
    return call();
  } catch (const std::system_error &e) {
    return from_code(e.code());
  }
}

const std::map<std::string, std::function<outcome()>> scenarios = {
    {"connect_numeric", [] { return blocking(numeric_spec().c_str()); }},
    {"connect_name", [] { return blocking("tcp/relay:9"); }},
    {"connect_missing", [] { return blocking("tcp/missing:9"); }},
    {"connector_numeric", [] { return connector(numeric_spec().c_str()); }},
    {"connector_name", [] { return connector("tcp/relay:9"); }},
    {"connector_missing", [] { return connector("tcp/missing:9"); }},
    {"connector_list", connector_list},
    // Limits below the attempt delay: one resource error must not cost them.
    {"connector_numeric_short", [] { return connector(numeric_spec().c_str(), 100); }},
    {"connector_name_short", [] { return connector("tcp/live:9", 100); }},
    // A loop that processes for the first time after the deadline: a
    // timeout, never a success without a socket.
    {"connector_late_numeric", [] { return connector(numeric_spec().c_str(), 20, 60); }},
    {"connector_late_name", [] { return connector("tcp/live:9", 20, 60); }},
    {"cxx_connect_name_error_code",
     [] {
       std::error_code ec;
       const quarn::unique_fd fd =
           quarn::connect_hostspec("tcp/relay:9", 0, 0, milliseconds(limit_ms), ec);
       outcome o = from_code(ec);
       o.usable = !ec && usable_socket(fd.get());
       return o;
     }},
    {"cxx_connect_name_throwing",
     [] {
       return catching([] {
         const quarn::unique_fd fd =
             quarn::connect_hostspec(std::string("tcp/relay:9"), 0, 0, milliseconds(limit_ms));
         return outcome{0, 0, usable_socket(fd.get())};
       });
     }},
    {"cxx_connector_name",
     [] {
       return catching([] {
         quarn::connector c = quarn::connector::start("tcp/relay:9", 0, quarn::socket_type::stream,
                                                      milliseconds(limit_ms));
         std::vector<pollfd> fds;
         while (c.process(fds)) {
           const milliseconds wait = c.fds(fds);
           if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0) {
             fds.clear();
           }
         }
         const quarn::unique_fd fd = c.result();
         return outcome{0, 0, usable_socket(fd.get())};
       });
     }},
    {"cxx_resolve_name_error_code",
     [] {
       std::error_code ec;
       const quarn::addrinfo_list list = quarn::resolve_hostspec("tcp/relay:9", 0, 0, ec);
       return resolved(list, ec);
     }},
    {"cxx_resolve_name_throwing",
     [] {
       return catching([] {
         const quarn::addrinfo_list list = quarn::resolve_hostspec(std::string("udp/relay:53"));
         return resolved(list, {});
       });
     }},
    {"resolve_numeric",
     [] {
       addrinfo *list = nullptr;
       const int status = quarn_getaddrinfo_hostspec2("tcp/127.0.0.1:80", 0, 0, &list);
       const outcome o{status, 0, status == 0 && list != nullptr};
       if (status == 0) {
         freeaddrinfo(list);
       }
       return o;
     }},
};

int counted(const char *name) {
  auto *count = reinterpret_cast<quarn_fault_count_function *>(dlsym(RTLD_DEFAULT, name));
  return count != nullptr ? count() : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || scenarios.count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: quarn_fault_scenario NAME ACCEPTING_PORT\n");
    return 64;
  }
  accepting_port = std::atoi(argv[2]);
  const int descriptors = loopback::open_descriptors();

  const outcome o = scenarios.at(argv[1])();

  // Dropped lookups finish on the pool's threads: give them time to free.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((counted("quarn_fault_live_allocations") > 0 || counted("quarn_fault_live_lists") > 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::printf("outcome %d %d %d\nleaks %d %d %d\n", o.status, o.error, o.usable ? 1 : 0,
              loopback::open_descriptors() - descriptors, counted("quarn_fault_live_allocations"),
              counted("quarn_fault_live_lists"));
  return 0;
}
