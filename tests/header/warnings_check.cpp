// SPDX-License-Identifier: MIT
// Uses every function and template of the C++ headers, so that a warning in
// any of their bodies shows: built with the warnings users turn into errors
// (tests/CMakeLists.txt names them for each compiler).
#include <quarn/connect.hpp>
#include <quarn/hostspec.hpp>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <poll.h>

// Exercises the C++ wrappers by area: resolving, connecting, driving a connector, and moving or
// releasing one. The functions have external linkage, so they are declared first to keep
// -Wmissing-declarations quiet about this file itself. Each returns a value built from its calls,
// so the results count as used.
int resolve_each_form();
int connect_each_form();
int drive_a_connector();
int move_and_release();

int resolve_each_form() {
  std::error_code ec;
  const std::string spec = "tcp/relay";
  int count = 0;
  // The range-for keeps the temporary list alive until the loop ends.
  for (const addrinfo &ai : quarn::resolve_hostspec(spec, 0, quarn::socket_type::stream, ec)) {
    count += ai.ai_protocol == IPPROTO_TCP ? 1 : 0;
  }
  const quarn::addrinfo_list list = quarn::resolve_hostspec("relay", 53, SOCK_DGRAM);
  quarn::addrinfo_list::iterator it = list.begin();
  // Post-increment yields the old position, so this reads the first entry's family; the end() test
  // guards an empty list.
  count += it != list.end() ? (it++)->ai_family : 0;
  count += ec == quarn::resolver_errc::host_not_found ? 1 : 0;
  count += ec == std::errc::not_enough_memory ? 1 : 0;
  return count + static_cast<int>(quarn::resolver_category().message(EAI_AGAIN).size());
}

int connect_each_form() {
  std::error_code ec;
  const std::chrono::milliseconds limit(10);
  // Only fd is named, since an unused named parameter could draw a warning of its own.
  const auto hook = [](int fd, const sockaddr *, socklen_t) { return fd < 0 ? EBADF : 0; };
  quarn::unique_fd a = quarn::connect_hostspec("tcp/relay", 0, 0, limit, ec);
  quarn::unique_fd b =
      quarn::connect_hostspec(std::string("relay"), 80, quarn::socket_type::stream);
  quarn::unique_fd c =
      quarn::connect_hostspec("relay", 80, quarn::socket_type::stream, limit, hook, ec);
  quarn::unique_fd d =
      quarn::connect_hostspec(std::string("relay"), 80, quarn::socket_type::stream, limit, hook);
  a = std::move(b);
  // release() gives up d's ownership before reset() takes the descriptor, so it has one owner.
  c.reset(d.release());
  return a.get() + c.get();
}

int drive_a_connector() {
  std::error_code ec;
  quarn::connector c = quarn::connector::start("tcp/relay", 0, quarn::socket_type::stream, {}, ec);
  c.set_socket_hook([](int, const sockaddr *, socklen_t) { return 0; }, ec);
  std::vector<pollfd> fds;
  while (c.process(fds)) {
    const std::chrono::milliseconds wait = c.fds(fds);
    (void)poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  }
  // Read before result() is called, in a statement of its own, which fixes the order.
  const int records = static_cast<int>(c.attempts().size() + c.lookups().size());
  return c.result(ec).get() + records;
}

int move_and_release() {
  quarn::connector c = quarn::connector::start(std::string("relay"));
  c.set_socket_hook([](int, const sockaddr *, socklen_t) { return 0; });
  quarn::connector d(std::move(c));
  // Assigns back into the moved-from c, so move assignment is covered as well as move
  // construction.
  c = std::move(d);
  quarn_connector *raw = c.release();
  // After release() the raw handle belongs to the caller, who frees it with the C function.
  quarn_connector_free(raw);
  return c ? 1 : 0;
}
