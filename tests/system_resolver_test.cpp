// SPDX-License-Identifier: MIT
// Through the platform's own getaddrinfo, on numeric addresses and localhost
// only (skipped where the hosts file does not answer it, which would ask
// DNS): the list that comes back carries the port, socket type and protocol
// the host specification implies.

#include <quarn/hostspec.h>

#include "support/hosts_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Each table row's spec goes through quarn_getaddrinfo_hostspec2, and every entry that comes back
// must be a loopback address with the row's port. The type and protocol pairs are gathered in a
// set that must equal the row's. Two separate tests call quarn_getaddrinfo_hostspec for a spec
// without a prefix and for a host of 256 characters. Lists are freed before the gathered sets are
// checked.
struct system_case {
  const char *name;
  const char *spec;
  int socktype;
  int port;
  unsigned expected_port;
  // Every (socket type, protocol) in the answer; at least one address each.
  std::set<std::pair<int, int>> kinds;
};

// GoogleTest finds this overload by argument type and prints a row's name instead of its raw
// bytes.
void PrintTo(const system_case &c, std::ostream *os) { *os << c.name; }

// Reads any family other than AF_INET as IPv6, so pass only those two.
unsigned port_of(const addrinfo &ai) {
  if (ai.ai_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in *>(ai.ai_addr)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6 *>(ai.ai_addr)->sin6_port);
}

bool is_loopback(const addrinfo &ai) {
  if (ai.ai_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in *>(ai.ai_addr)->sin_addr.s_addr) ==
           INADDR_LOOPBACK;
  }
  return ai.ai_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(ai.ai_addr)->sin6_addr);
}

const std::pair<int, int> stream_tcp{SOCK_STREAM, IPPROTO_TCP};
const std::pair<int, int> dgram_udp{SOCK_DGRAM, IPPROTO_UDP};

// Where sources disagree, the spec's prefix beats the caller's type (udp/ with SOCK_STREAM gives
// datagram), and the caller's port beats the scheme's default (8443, not 80). 0x1F90 is 8080.
const system_case system_cases[] = {
    {"tcp", "tcp/127.0.0.1:8080", 0, 0, 8080, {stream_tcp}},
    {"udp", "udp/127.0.0.1:53", SOCK_STREAM, 0, 53, {dgram_udp}},
    {"http_default_port", "http://127.0.0.1", 0, 0, 80, {stream_tcp}},
    {"http_caller_port", "http/127.0.0.1", 0, 8443, 8443, {stream_tcp}},
    {"hex_port", "tcp/127.0.0.1:0x1F90", 0, 0, 8080, {stream_tcp}},
    {"caller_dgram", "127.0.0.1:9", SOCK_DGRAM, 0, 9, {dgram_udp}},
    {"localhost", "http://localhost", 0, 0, 80, {stream_tcp}},
};

class SystemResolver : public ::testing::TestWithParam<system_case> {};

TEST_P(SystemResolver, AddressesCarryPortTypeAndProtocol) {
  const system_case &c = GetParam();
  if (std::strstr(c.spec, "localhost") != nullptr) {
    if (const char *why = localhost_could_reach_dns()) {
      // Returns from the test body, so the lookup below is not made.
      GTEST_SKIP() << why;
    }
  }
  addrinfo *list = nullptr;

  ASSERT_EQ(quarn_getaddrinfo_hostspec2(c.spec, c.socktype, c.port, &list), 0);

  std::set<std::pair<int, int>> kinds;
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    EXPECT_TRUE(is_loopback(*ai)) << "family " << ai->ai_family;
    EXPECT_EQ(port_of(*ai), c.expected_port);
    // Duplicates collapse, so localhost answering on both IPv4 and IPv6 still gives one pair; an
    // empty list leaves the set empty and fails the comparison.
    kinds.emplace(ai->ai_socktype, ai->ai_protocol);
  }
  freeaddrinfo(list);
  EXPECT_EQ(kinds, c.kinds);
}

INSTANTIATE_TEST_SUITE_P(Numeric, SystemResolver, ::testing::ValuesIn(system_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SystemResolver, NoPrefixAsksForAnySocketType) {
  addrinfo *list = nullptr;

  ASSERT_EQ(quarn_getaddrinfo_hostspec("127.0.0.1:7", 0, &list), 0);

  std::set<int> socktypes;
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    EXPECT_EQ(port_of(*ai), 7U);
    socktypes.insert(ai->ai_socktype);
  }
  freeaddrinfo(list);
  // Tests presence rather than equality, since the platform may also list other types, such as
  // SOCK_RAW.
  EXPECT_TRUE(socktypes.count(SOCK_STREAM) == 1 && socktypes.count(SOCK_DGRAM) == 1);
}

TEST(SystemResolver, OverLongHostIsNotKnown) {
  const std::string spec = "tcp/" + std::string(256, '1') + ":80";
  addrinfo *list = nullptr;

  EXPECT_EQ(quarn_getaddrinfo_hostspec(spec.c_str(), 0, &list), EAI_NONAME);
  // The failed call must leave the pointer null, so there is nothing to free.
  EXPECT_EQ(list, nullptr);
}

}  // namespace
