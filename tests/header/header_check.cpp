// SPDX-License-Identifier: MIT
// The public headers compile cleanly in every C++ standard from C++11 on.
#include <quarn/connect.h>
#include <quarn/hostspec.h>
#include <quarn/connect.hpp>
#include <quarn/hostspec.hpp>

// Instantiates the main C++ entry points in their error_code forms: resolving to a list,
// connecting to an owned descriptor, and driving a connector.
int check_resolve() {
  std::error_code ec;
  // The list is const, so the loop below also needs begin() and end() to work on a const object.
  const quarn::addrinfo_list list = quarn::resolve_hostspec("tcp/relay", 0, SOCK_STREAM, ec);
  int count = 0;
  for (const addrinfo &ai : list) {
    count += ai.ai_protocol == IPPROTO_TCP;
  }
  return ec == quarn::resolver_errc::host_not_found ? -1 : count;
}

int check_connect() {
  std::error_code ec;
  const quarn::unique_fd fd =
      quarn::connect_hostspec("tcp/relay", 0, 0, std::chrono::milliseconds(10), ec);
  return fd ? fd.get() : -1;
}

int check_connector() {
  std::error_code ec;
  quarn::connector c = quarn::connector::start("tcp/relay", 0, quarn::socket_type::stream, {}, ec);
  std::vector<pollfd> fds;
  // No poll() between rounds: the loop is there to compile the process and fds pair.
  while (c.process(fds)) {
    (void)c.fds(fds);
  }
  return c.result(ec).get() + static_cast<int>(c.attempts().size());
}
