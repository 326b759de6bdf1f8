// SPDX-License-Identifier: MIT
// Uses the C++ layers: iterates a list, sees an over-long host refused as an
// error_code and as a std::system_error, and connects a UDP socket.
#include <quarn/connect.hpp>
#include <quarn/hostspec.hpp>

#include <cstdio>
#include <string>
#include <system_error>

#include <netinet/in.h>

// Sends each check through one lambda that prints a failure to stderr and counts it, so a failed
// check does not stop the later ones, and the exit status is 0 only while the count is still zero.
// One error_code serves several steps in order: the refused host fills it, the resolver_errc
// comparison reads it, and the UDP connect must then leave it clear.
int main() {
  int failures = 0;
  auto check = [&failures](bool ok, const char *what) {
    if (!ok) {
      std::fprintf(stderr, "consumer: %s\n", what);
      ++failures;
    }
  };

  int addresses = 0;
  for (const addrinfo &ai : quarn::resolve_hostspec("http://127.0.0.1")) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(ai.ai_addr);
    check(ntohs(sin->sin_port) == 80 && ai.ai_protocol == IPPROTO_TCP, "http://127.0.0.1 port");
    ++addresses;
  }
  // An empty list would skip the loop and its port check, so the count has to prove that the loop
  // ran.
  check(addresses > 0, "http://127.0.0.1 resolved");

  const std::string long_host(300, 'r');
  const std::error_code expected(EAI_NONAME, quarn::resolver_category());
  std::error_code ec;
  check(quarn::resolve_hostspec(long_host, 0, 0, ec).empty(), "empty list on failure");
  check(ec == expected && ec.message() == gai_strerror(EAI_NONAME), "error_code");
  try {
    (void)quarn::resolve_hostspec(long_host);
    check(false, "no exception");
  } catch (const std::system_error &e) {
    check(e.code() == expected, "system_error");
  }

  check(ec == quarn::resolver_errc::host_not_found, "resolver_errc");

  const quarn::unique_fd fd =
      quarn::connect_hostspec("udp/127.0.0.1:9", 0, 0, std::chrono::seconds(1), ec);
  check(!ec && fd, "udp connect");

  if (failures == 0) {
    std::puts("consumer: ok");
  }
  return failures == 0 ? 0 : 1;
}
