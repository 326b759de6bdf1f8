// SPDX-License-Identifier: MIT
#include "loopback.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

namespace loopback {
namespace {

// Gives tests loopback TCP endpoints that accept, stay silent or refuse, plus linked addrinfo
// lists and counts of open descriptors and threads read from /proc. A sockaddr_in6 serves as
// storage for both families: fill_address writes the form the family needs and returns its true
// length for bind, connect and ai_addrlen. A listener binds, listens, and may add a queue-filling
// connection or an accepting thread, which its destructor winds down. Failures while setting one
// up throw through fail with the errno text.
socklen_t fill_address(int family, int port, sockaddr_in6 &storage) {
  std::memset(&storage, 0, sizeof storage);
  if (family == AF_INET) {
    auto &sin = reinterpret_cast<sockaddr_in &>(storage);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
  }
  storage.sin6_family = AF_INET6;
  storage.sin6_port = htons(static_cast<std::uint16_t>(port));
  storage.sin6_addr = in6addr_loopback;
  return sizeof(sockaddr_in6);
}

// Call it straight after the failing call, before anything else can change errno.
void fail(const char *what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A socket bound to a loopback port of the kernel's choice; returns the port.
int bind_any_port(int fd, int family) {
  sockaddr_in6 address{};
  socklen_t length = fill_address(family, 0, address);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
    fail("bind");
  }
  length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin6_port);  // same offset in sockaddr_in
}

}  // namespace

listener::listener(int family, kind k) {
  fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail("socket");
  }
  port_ = bind_any_port(fd_, family);
  if (listen(fd_, k == kind::silent ? 0 : 4096) != 0) {  // capped at somaxconn
    fail("listen");
  }
  if (k == kind::silent) {
    // Takes the one slot of the accept queue; later SYNs are dropped.
    filler_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    const socklen_t length = fill_address(family, port_, address);
    // The kernel completes this handshake without an accept, so the blocking connect returns; it
    // has to follow listen.
    if (connect(filler_, reinterpret_cast<sockaddr *>(&address), length) != 0) {
      fail("connect");
    }
  }
  if (k == kind::draining) {
    drainer_ = std::thread([fd = fd_] {
      for (int connection; (connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        close(connection);
      }
    });
  }
}

listener::~listener() {
  if (drainer_.joinable()) {
    shutdown(fd_, SHUT_RDWR);  // ends the drainer's accept
    // Closing waits until after the join, or the drainer could accept on a reused descriptor
    // number.
    drainer_.join();
  }
  if (filler_ >= 0) {
    close(filler_);
  }
  close(fd_);
}

int refusing_port(int family) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = bind_any_port(fd, family);
  close(fd);  // bound but never listening: the port refuses
  return port;
}

std::vector<int> refusing_ports(int family, int count) {
  std::vector<int> fds;
  std::vector<int> ports;
  // The sockets stay open until the last port is chosen, so that the kernel cannot hand out one
  // port twice.
  for (int i = 0; i < count; ++i) {
    fds.push_back(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ports.push_back(bind_any_port(fds.back(), family));
  }
  for (const int fd : fds) {
    close(fd);
  }
  return ports;
}

bool ipv6_available() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in6 address{};
  const socklen_t length = fill_address(AF_INET6, 0, address);
  // A socket can be created even where ::1 is not configured, so the bind decides.
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
  close(fd);
  return ok;
}

namespace {

// Entries of a /proc directory of this process.
int entries(const char *path) {
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    fail(path);
  }
  int count = 0;
  while (const dirent *entry = readdir(dir)) {
    count += entry->d_name[0] != '.';
  }
  closedir(dir);
  return count;
}

}  // namespace

int open_descriptors() {
  return entries("/proc/self/fd") - 1;  // the directory's own
}

int open_descriptors_settled(int expected, int wait_ms) {
  // Rechecks about every millisecond, for descriptors still being closed elsewhere. On timeout it
  // returns the last count, so the caller has to compare.
  int count = open_descriptors();
  for (int waited = 0; count != expected && waited < wait_ms; ++waited) {
    usleep(1000);
    count = open_descriptors();
  }
  return count;
}

int running_threads() { return entries("/proc/self/task"); }

int peer_port(int fd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin6_port);
}

address_list &address_list::add(int family, int port, int socktype, int protocol) {
  nodes_.emplace_back();
  node &n = nodes_.back();
  n.ai.ai_family = family;
  n.ai.ai_socktype = socktype;
  n.ai.ai_protocol = protocol;
  n.ai.ai_addrlen = fill_address(family, port, n.address);
  // Both ai_addr and ai_next point into nodes_, so its elements must not move as the list grows.
  n.ai.ai_addr = reinterpret_cast<sockaddr *>(&n.address);
  if (nodes_.size() > 1) {
    nodes_[nodes_.size() - 2].ai.ai_next = &n.ai;
  }
  return *this;
}

address_list &address_list::add_ipv4(std::uint32_t host, int port) {
  add(AF_INET, port);
  reinterpret_cast<sockaddr_in &>(nodes_.back().address).sin_addr.s_addr =
      htonl(INADDR_LOOPBACK - 1 + host);
  return *this;
}

}  // namespace loopback
