// SPDX-License-Identifier: MIT
// Loopback endpoints that a test opens itself, and crafted resolver lists
// that point at them. Nothing here reaches past 127.0.0.1 and ::1.
#ifndef QUARN_TESTS_LOOPBACK_H
#define QUARN_TESTS_LOOPBACK_H

#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace loopback {

// A listening socket on 127.0.0.1 or ::1 at a port of its own.
class listener {
 public:
  enum class kind {
    accepting,  // completes every handshake
    silent,     // backlog 0 with its one slot taken: drops every SYN, like a dead route
    draining,   // accepting, and a thread of its own accepts and closes every
                // connection, so that the queue never fills however many come
  };
  listener(int family, kind k = kind::accepting);
  listener(const listener &) = delete;
  listener &operator=(const listener &) = delete;
  ~listener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::thread drainer_;
};

// A loopback port that nothing listens on, so a connection is refused.
int refusing_port(int family);

// count such ports, all different (bound at once, then closed).
std::vector<int> refusing_ports(int family, int count);

bool ipv6_available();

// Descriptors open in this process, and its threads.
int open_descriptors();
// open_descriptors() once it is expected, or after wait_ms: a lookup worker
// of an abandoned call checks that sockets can be opened, so a few may be
// open for a moment after the call's connector is gone.
int open_descriptors_settled(int expected, int wait_ms = 1000);
int running_threads();

// The port of the peer a socket is connected to.
int peer_port(int fd);

// A resolver list made by the test (the stand-in's freeaddrinfo frees
// nothing); addresses stay put while the list lives.
class address_list {
 public:
  address_list &add(int family, int port, int socktype = SOCK_STREAM, int protocol = IPPROTO_TCP);
  // An IPv4 entry for 127.0.0.0/8 address number host (1: 127.0.0.1).
  address_list &add_ipv4(std::uint32_t host, int port);
  addrinfo *head() { return nodes_.empty() ? nullptr : &nodes_.front().ai; }

 private:
  struct node {
    addrinfo ai{};
    sockaddr_in6 address{};
  };
  std::deque<node> nodes_;
};

}  // namespace loopback

#endif
