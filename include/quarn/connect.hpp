// SPDX-License-Identifier: MIT
// quarn C++ layer for connecting: an owning descriptor, connect_hostspec and
// the connector over <quarn/connect.h>. Header-only; needs C++11 and
// libquarn-connect.
//
//   quarn::unique_fd fd = quarn::connect_hostspec("http://relay", 0, 0,
//                                                 std::chrono::seconds(5));
//   write(fd.get(), ...);
//
// Port first, then socket type, unlike the C function: the forms that take a
// quarn::socket_type cannot be given the two the wrong way round.
#ifndef QUARN_CONNECT_HPP
#define QUARN_CONNECT_HPP

#include <quarn/connect.h>
#include <quarn/hostspec.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
  // Closes the descriptor held, if any, and takes fd. close() is a
  // cancellation point: acted on here, a pending cancel would unwind out of
  // a noexcept function and abort the program, so it waits for the next one.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      int state = 0;
      (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
      (void)::close(fd_);
      (void)pthread_setcancelstate(state, nullptr);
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

// The same four forms with a socket_type.
inline unique_fd connect_hostspec(const char *hostspec, int port, socket_type type,
                                  std::chrono::milliseconds timeout, std::error_code &ec) {
  return connect_hostspec(hostspec, port, static_cast<int>(type), timeout, ec);
}
inline unique_fd connect_hostspec(const std::string &hostspec, int port, socket_type type,
                                  std::chrono::milliseconds timeout, std::error_code &ec) {
  return connect_hostspec(hostspec, port, static_cast<int>(type), timeout, ec);
}
inline unique_fd connect_hostspec(const char *hostspec, int port, socket_type type,
                                  std::chrono::milliseconds timeout = {}) {
  return connect_hostspec(hostspec, port, static_cast<int>(type), timeout);
}
inline unique_fd connect_hostspec(const std::string &hostspec, int port, socket_type type,
                                  std::chrono::milliseconds timeout = {}) {
  return connect_hostspec(hostspec, port, static_cast<int>(type), timeout);
}

// A connection driven by the caller's event loop: move-only ownership of a
// quarn_connector, freed on destruction.
//
//   quarn::connector c = quarn::connector::start("http://relay", 0, 0, 5s);
//   std::vector<pollfd> fds;
//   while (c.process(fds)) {
//     const std::chrono::milliseconds wait = c.fds(fds);  // -1 ms: no limit
//     poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
//   }
//   quarn::unique_fd fd = c.result();  // throws on failure
class connector {
 public:
  connector() noexcept = default;
  // Takes ownership of c (or null).
  explicit connector(quarn_connector *c) noexcept : c_(c) {}
  // The hook moves with the connector. Assigning frees the connector held,
  // then its hook.
  connector(connector &&other) noexcept
      : c_(other.c_), hostspec_(std::move(other.hostspec_)), hook_(std::move(other.hook_)) {
    other.c_ = nullptr;
  }
  connector &operator=(connector &&other) noexcept {
    if (this != &other) {
      quarn_connector_free(c_);
      c_ = other.c_;
      other.c_ = nullptr;
      hostspec_ = std::move(other.hostspec_);
      hook_ = std::move(other.hook_);
    }
    return *this;
  }
  connector(const connector &) = delete;
  connector &operator=(const connector &) = delete;
  ~connector() { quarn_connector_free(c_); }

  // Starts as quarn_connector_start does; the same forms and argument order
  // as connect_hostspec. On failure sets ec and returns an empty connector.
  static connector start(const char *hostspec, int port, int socktype,
                         std::chrono::milliseconds timeout, std::error_code &ec,
                         const quarn_connect_options *options = nullptr) {
    quarn_connector *c = nullptr;
    const int status =
        quarn_connector_start(&c, hostspec, socktype, port, detail::timeout_ms(timeout), options);
    connector started_one = started(c, status, ec);
    started_one.hostspec_ = hostspec;
    return started_one;
  }
  static connector start(const std::string &hostspec, int port, int socktype,
                         std::chrono::milliseconds timeout, std::error_code &ec,
                         const quarn_connect_options *options = nullptr) {
    if (detail::refuse_nul(hostspec, ec)) {
      return connector();
    }
    return start(hostspec.c_str(), port, socktype, timeout, ec, options);
  }
  static connector start(const char *hostspec, int port = 0, int socktype = 0,
                         std::chrono::milliseconds timeout = {},
                         const quarn_connect_options *options = nullptr) {
    std::error_code ec;
    connector c = start(hostspec, port, socktype, timeout, ec, options);
    detail::throw_if(ec, hostspec);
    return c;
  }
  static connector start(const std::string &hostspec, int port = 0, int socktype = 0,
                         std::chrono::milliseconds timeout = {},
                         const quarn_connect_options *options = nullptr) {
    std::error_code ec;
    connector c = start(hostspec, port, socktype, timeout, ec, options);
    detail::throw_if(ec, hostspec.c_str());
    return c;
  }
  static connector start(const char *hostspec, int port, socket_type type,
                         std::chrono::milliseconds timeout, std::error_code &ec,
                         const quarn_connect_options *options = nullptr) {
    return start(hostspec, port, static_cast<int>(type), timeout, ec, options);
  }
  static connector start(const std::string &hostspec, int port, socket_type type,
                         std::chrono::milliseconds timeout, std::error_code &ec,
                         const quarn_connect_options *options = nullptr) {
    return start(hostspec, port, static_cast<int>(type), timeout, ec, options);
  }
  static connector start(const char *hostspec, int port, socket_type type,
                         std::chrono::milliseconds timeout = {},
                         const quarn_connect_options *options = nullptr) {
    return start(hostspec, port, static_cast<int>(type), timeout, options);
  }
  static connector start(const std::string &hostspec, int port, socket_type type,
                         std::chrono::milliseconds timeout = {},
                         const quarn_connect_options *options = nullptr) {
    return start(hostspec, port, static_cast<int>(type), timeout, options);
  }

  // Races a list the caller resolved itself; the list is copied.
  static connector start_addresses(const addrinfo *list, std::chrono::milliseconds timeout,
                                   std::error_code &ec,
                                   const quarn_connect_options *options = nullptr) {
    quarn_connector *c = nullptr;
    const int status =
        quarn_connector_start_addresses(&c, list, detail::timeout_ms(timeout), options);
    return started(c, status, ec);
  }

  // Fills out with the descriptors to wait for and returns how long the wait
  // may last (-1 ms: no limit). An empty connector wants nothing.
  std::chrono::milliseconds fds(std::vector<pollfd> &out) const {
    int timeout_ms = -1;
    if (c_ == nullptr) {
      out.clear();
      return std::chrono::milliseconds(timeout_ms);
    }
    out.resize(out.capacity() < 4 ? 4 : out.capacity());
    int count = quarn_connector_fds(c_, out.data(), static_cast<int>(out.size()), &timeout_ms);
    if (static_cast<std::size_t>(count) > out.size()) {
      out.resize(static_cast<std::size_t>(count));
      count = quarn_connector_fds(c_, out.data(), count, &timeout_ms);
    }
    out.resize(static_cast<std::size_t>(count));
    return std::chrono::milliseconds(timeout_ms);
  }

  // Takes the entries back with revents filled (empty after a timeout);
  // true while the connector works (an empty one does not).
  bool process(const std::vector<pollfd> &ready) { return process(ready.data(), ready.size()); }
  bool process(const pollfd *ready, std::size_t count) {
    return c_ != nullptr && quarn_connector_process(c_, ready, static_cast<int>(count)) != 0;
  }

  // Once finished: the connected socket, or an empty unique_fd with ec set
  // as connect_hostspec sets it (invalid_argument for an empty connector;
  // connection_already_in_progress once the socket was handed over).
  unique_fd result(std::error_code &ec) {
    if (c_ == nullptr) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return unique_fd();
    }
    int fd = -1;
    const int status = quarn_connector_result(c_, &fd);
    if (status != 0) {
      ec = detail::status_error(status, errno);
      return unique_fd();
    }
    ec.clear();
    return unique_fd(fd);
  }
  // As above, but throws std::system_error, whose what() names the host
  // specification the connector was started with.
  unique_fd result() {
    std::error_code ec;
    unique_fd fd = result(ec);
    if (ec) {
      if (hostspec_.empty()) {
        throw std::system_error(ec);
      }
      throw std::system_error(ec, hostspec_);
    }
    return fd;
  }

  // Every attempt's socket goes through hook, any callable as
  // int(int fd, const sockaddr *address, socklen_t length), after socket()
  // and before connect(): 0 goes on, an errno value ends that attempt with
  // it. The socket's type is the connector's (getsockopt SO_TYPE tells it:
  // TCP_NODELAY only fits a stream). This object keeps the callable, across
  // moves too, so a connector with a hook is not released. Only before the
  // first process(): else invalid_argument. An exception from the hook
  // leaves process() with the connector only fit to be freed.
  template <typename Hook>
  void set_socket_hook(Hook &&hook, std::error_code &ec) {
    if (c_ == nullptr) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    std::unique_ptr<socket_hook> kept(new socket_hook(std::forward<Hook>(hook)));
    const int error = quarn_connector_set_socket_hook(c_, &call_hook, kept.get());
    if (error != 0) {
      ec = std::error_code(error, std::system_category());
      return;
    }
    hook_ = std::move(kept);
    ec.clear();
  }
  template <typename Hook>
  void set_socket_hook(Hook &&hook) {
    std::error_code ec;
    set_socket_hook(std::forward<Hook>(hook), ec);
    if (ec) {
      throw std::system_error(ec, "quarn::connector::set_socket_hook");
    }
  }

  std::vector<quarn_connect_attempt> attempts() const { return records(quarn_connector_attempts); }
  std::vector<quarn_connect_lookup> lookups() const { return records(quarn_connector_lookups); }

  quarn_connector *get() const noexcept { return c_; }
  explicit operator bool() const noexcept { return c_ != nullptr; }
  // Gives up ownership; the caller frees the result with quarn_connector_free.
  // Refused for a connector with a socket hook: nullptr, and this object
  // keeps the connector. The hook lives here and the C connector would call
  // it after this object is gone; the C API has no way to free it later, and
  // taking the hook away would change the race under its new owner.
  quarn_connector *release() noexcept {
    if (hook_) {
      return nullptr;
    }
    quarn_connector *c = c_;
    c_ = nullptr;
    return c;
  }

 private:
  // Every record a C copy function has, as attempts() and lookups() give them.
  template <typename Record>
  std::vector<Record> records(int (*copy)(const quarn_connector *, Record *, int)) const {
    if (c_ == nullptr) {
      return {};
    }
    std::vector<Record> out(static_cast<std::size_t>(copy(c_, nullptr, 0)));
    out.resize(static_cast<std::size_t>(copy(c_, out.data(), static_cast<int>(out.size()))));
    return out;
  }

  static connector started(quarn_connector *c, int status, std::error_code &ec) {
    if (status != 0) {
      ec = detail::status_error(status, errno);
      return connector();
    }
    ec.clear();
    return connector(c);
  }

  using socket_hook = std::function<int(int, const sockaddr *, socklen_t)>;
  static int call_hook(void *hook, int fd, const sockaddr *address, socklen_t length) {
    return (*static_cast<socket_hook *>(hook))(fd, address, length);
  }

  quarn_connector *c_ = nullptr;
  std::string hostspec_;               // for messages; empty for a list
  std::unique_ptr<socket_hook> hook_;  // on the heap: its address is the C hook's argument
};

namespace detail {
// Drives c with poll to its end, for the blocking forms with a hook; the
// socket comes back blocking, as quarn_connect_hostspec leaves it.
inline unique_fd connect_blocking(connector &c, std::error_code &ec) {
  std::vector<pollfd> fds;
  while (c.process(fds)) {
    const std::chrono::milliseconds wait = c.fds(fds);
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0) {
      if (errno != EINTR) {
        ec = std::error_code(errno, std::system_category());
        return unique_fd();
      }
      fds.clear();  // a signal: nothing happened, the deadline stays
    }
  }
  unique_fd fd = c.result(ec);
  if (fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ec = std::error_code(errno, std::system_category());
      return unique_fd();
    }
  }
  return fd;
}
}  // namespace detail

// Blocking connects whose every socket goes through hook (see
// connector::set_socket_hook): a connector in a poll loop in the calling
// thread, with the same results as the forms above.
template <typename Hook>
unique_fd connect_hostspec(const char *hostspec, int port, socket_type type,
                           std::chrono::milliseconds timeout, Hook &&hook, std::error_code &ec) {
  connector c = connector::start(hostspec, port, type, timeout, ec);
  if (!ec) {
    c.set_socket_hook(std::forward<Hook>(hook), ec);
  }
  return ec ? unique_fd() : detail::connect_blocking(c, ec);
}
template <typename Hook>
unique_fd connect_hostspec(const std::string &hostspec, int port, socket_type type,
                           std::chrono::milliseconds timeout, Hook &&hook, std::error_code &ec) {
  if (detail::refuse_nul(hostspec, ec)) {
    return unique_fd();
  }
  return connect_hostspec(hostspec.c_str(), port, type, timeout, std::forward<Hook>(hook), ec);
}
// As above, but throws std::system_error, whose what() names hostspec.
template <typename Hook>
unique_fd connect_hostspec(const char *hostspec, int port, socket_type type,
                           std::chrono::milliseconds timeout, Hook &&hook) {
  std::error_code ec;
  unique_fd fd = connect_hostspec(hostspec, port, type, timeout, std::forward<Hook>(hook), ec);
  detail::throw_if(ec, hostspec);
  return fd;
}
template <typename Hook>
unique_fd connect_hostspec(const std::string &hostspec, int port, socket_type type,
                           std::chrono::milliseconds timeout, Hook &&hook) {
  std::error_code ec;
  unique_fd fd = connect_hostspec(hostspec, port, type, timeout, std::forward<Hook>(hook), ec);
  detail::throw_if(ec, hostspec.c_str());
  return fd;
}

}  // namespace quarn

#endif  // QUARN_CONNECT_HPP
