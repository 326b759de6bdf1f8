// SPDX-License-Identifier: MIT
// quarn C++ layer for connecting: an owning descriptor and connect_hostspec
// over <quarn/connect.h>. Header-only; needs C++11 and libquarn-connect.
//
//   quarn::unique_fd fd = quarn::connect_hostspec("http://relay", 0, 0,
//                                                 std::chrono::seconds(5));
//   write(fd.get(), ...);
#ifndef QUARN_CONNECT_HPP
#define QUARN_CONNECT_HPP

#include <quarn/connect.h>
#include <quarn/hostspec.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>

#include <unistd.h>

namespace quarn {

// Owns a file descriptor and closes it. Move-only; a moved-from or default
// unique_fd holds -1.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership; the caller closes the result.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      (void)::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

namespace detail {
inline int timeout_ms(std::chrono::milliseconds timeout) noexcept {
  if (timeout.count() <= 0) {
    return 0;
  }
  return timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
}
}  // namespace detail

// Connects as quarn_connect_hostspec does; timeout <= 0 sets no limit. On
// failure sets ec and returns an empty unique_fd: a resolver status in
// resolver_category(), a connection error (EAI_SYSTEM) as errno in
// std::system_category(), so ec == std::errc::connection_refused holds.
inline unique_fd connect_hostspec(const char *hostspec, int port, int socktype,
                                  std::chrono::milliseconds timeout, std::error_code &ec) {
  int fd = -1;
  const int status =
      quarn_connect_hostspec(hostspec, socktype, port, detail::timeout_ms(timeout), &fd);
  if (status != 0) {
    ec = detail::status_error(status, errno);
    return unique_fd();
  }
  ec.clear();
  return unique_fd(fd);
}

// As above; a hostspec that holds a NUL is refused with host_not_found.
inline unique_fd connect_hostspec(const std::string &hostspec, int port, int socktype,
                                  std::chrono::milliseconds timeout, std::error_code &ec) {
  if (detail::refuse_nul(hostspec, ec)) {
    return unique_fd();
  }
  return connect_hostspec(hostspec.c_str(), port, socktype, timeout, ec);
}

// As above, but throws std::system_error, whose what() names hostspec.
inline unique_fd connect_hostspec(const char *hostspec, int port = 0, int socktype = 0,
                                  std::chrono::milliseconds timeout = {}) {
  std::error_code ec;
  unique_fd fd = connect_hostspec(hostspec, port, socktype, timeout, ec);
  detail::throw_if(ec, hostspec);
  return fd;
}

inline unique_fd connect_hostspec(const std::string &hostspec, int port = 0, int socktype = 0,
                                  std::chrono::milliseconds timeout = {}) {
  std::error_code ec;
  unique_fd fd = connect_hostspec(hostspec, port, socktype, timeout, ec);
  detail::throw_if(ec, hostspec.c_str());
  return fd;
}

}  // namespace quarn

#endif  // QUARN_CONNECT_HPP
