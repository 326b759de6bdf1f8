// SPDX-License-Identifier: MIT
// quarn C++ layer: an owning addrinfo list and std::error_code statuses over
// the C functions of <quarn/hostspec.h>. Header-only; needs C++11.
//
//   for (const addrinfo &ai : quarn::resolve_hostspec("http://relay")) {
//     int fd = socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
//     ...
//   }
#ifndef QUARN_HOSTSPEC_HPP
#define QUARN_HOSTSPEC_HPP

#include <quarn/hostspec.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <new>
#include <string>
#include <system_error>

#include <netdb.h>
#include <sys/socket.h>

#if defined(__GNUC__) || defined(__clang__)
#define QUARN_CXX_API __attribute__((__visibility__("default")))
#else
#define QUARN_CXX_API
#endif

namespace quarn {

// Owns a resolver list and frees it with freeaddrinfo. Move-only; a moved-from
// list is empty.
class addrinfo_list {
 public:
  // Forward iterator over the list, following ai_next.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = addrinfo;
    using difference_type = std::ptrdiff_t;
    using pointer = const addrinfo *;
    using reference = const addrinfo &;

    iterator() noexcept = default;
    explicit iterator(const addrinfo *node) noexcept : node_(node) {}

    reference operator*() const noexcept { return *node_; }
    pointer operator->() const noexcept { return node_; }
    iterator &operator++() noexcept {
      node_ = node_->ai_next;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      node_ = node_->ai_next;
      return before;
    }
    friend bool operator==(iterator a, iterator b) noexcept { return a.node_ == b.node_; }
    friend bool operator!=(iterator a, iterator b) noexcept { return a.node_ != b.node_; }

   private:
    const addrinfo *node_ = nullptr;
  };

  addrinfo_list() noexcept = default;
  // Takes ownership of head, a list from getaddrinfo (or null).
  explicit addrinfo_list(addrinfo *head) noexcept : head_(head) {}
  addrinfo_list(addrinfo_list &&other) noexcept : head_(other.release()) {}
  addrinfo_list &operator=(addrinfo_list &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  addrinfo_list(const addrinfo_list &) = delete;
  addrinfo_list &operator=(const addrinfo_list &) = delete;
  ~addrinfo_list() { reset(nullptr); }

  iterator begin() const noexcept { return iterator(head_); }
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): range-for needs a member
  iterator end() const noexcept { return iterator(); }
  bool empty() const noexcept { return head_ == nullptr; }
  explicit operator bool() const noexcept { return head_ != nullptr; }
  addrinfo *get() const noexcept { return head_; }
  // Gives up ownership; the caller frees the result with freeaddrinfo.
  addrinfo *release() noexcept {
    addrinfo *head = head_;
    head_ = nullptr;
    return head;
  }

 private:
  void reset(addrinfo *head) noexcept {
    if (head_ != nullptr) {
      freeaddrinfo(head_);
    }
    head_ = head;
  }

  addrinfo *head_ = nullptr;
};

// The resolver's EAI_ statuses, named as std::error_code values:
//   if (ec == quarn::resolver_errc::host_not_found) ...
enum class resolver_errc {
  host_not_found = EAI_NONAME,
  try_again = EAI_AGAIN,
  no_recovery = EAI_FAIL,
  service_not_found = EAI_SERVICE,
  socket_type_not_supported = EAI_SOCKTYPE,
  family_not_supported = EAI_FAMILY,
  bad_flags = EAI_BADFLAGS,
  out_of_memory = EAI_MEMORY,
  overflow = EAI_OVERFLOW,
#ifdef EAI_NODATA
  no_data = EAI_NODATA,  // the name is known but has no address
#endif
#ifdef EAI_ADDRFAMILY
  no_address_in_family = EAI_ADDRFAMILY,  // none in the family asked for
#endif
};

// The socket type to ask for. The forms that take it cannot be called with
// port and socket type swapped: they do not compile.
//   quarn::resolve_hostspec("relay", 53, quarn::socket_type::dgram);
enum class socket_type : int { any = 0, stream = SOCK_STREAM, dgram = SOCK_DGRAM };

}  // namespace quarn

namespace std {
template <>
struct is_error_code_enum<quarn::resolver_errc> : true_type {};
}  // namespace std

namespace quarn {

// The resolver's EAI_ statuses as std::error_codes. One object in the whole
// program: default visibility keeps shared objects built with hidden
// visibility from making copies of their own. It is built in static storage
// and never destroyed, so that codes stay good in destructors that run at
// exit (and users' -Wexit-time-destructors sees no destructor to run). Its
// class is local: a header-only class has no out-of-line key function for
// its vtable, which clang's -Wweak-vtables asks of every class users can
// name.
QUARN_CXX_API inline const std::error_category &resolver_category() noexcept {
  class resolver_error_category final : public std::error_category {
   public:
    const char *name() const noexcept override { return "quarn.resolver"; }
    std::string message(int status) const override { return gai_strerror(status); }
    // The statuses with a plain POSIX meaning compare equal to std::errc.
    std::error_condition default_error_condition(int status) const noexcept override {
      switch (status) {
        case EAI_MEMORY: return std::errc::not_enough_memory;
        case EAI_AGAIN: return std::errc::resource_unavailable_try_again;
        case EAI_FAMILY: return std::errc::address_family_not_supported;
        case EAI_SOCKTYPE: return std::errc::not_supported;
        case EAI_BADFLAGS: return std::errc::invalid_argument;
        default: return std::error_condition(status, *this);
      }
    }
  };
  alignas(resolver_error_category) static unsigned char storage[sizeof(resolver_error_category)];
  static const resolver_error_category *const category = new (storage) resolver_error_category();
  return *category;
}

inline std::error_code make_error_code(resolver_errc e) noexcept {
  return {static_cast<int>(e), resolver_category()};
}

namespace detail {
// A status of the C functions as an error_code: EAI_SYSTEM becomes the errno
// that came with it (read right after the call), everything else stays a
// resolver status.
inline std::error_code status_error(int status, int error_number) noexcept {
  if (status == EAI_SYSTEM) {
    return {error_number, std::system_category()};
  }
  return {status, resolver_category()};
}

// A std::string that holds a NUL is refused with host_not_found: the C
// functions would see a shorter, other name. Returns whether it was.
inline bool refuse_nul(const std::string &hostspec, std::error_code &ec) noexcept {
  if (hostspec.find('\0') == std::string::npos) {
    return false;
  }
  ec = resolver_errc::host_not_found;
  return true;
}

// The throwing forms' failure: std::system_error whose what() names hostspec.
inline void throw_if(const std::error_code &ec, const char *hostspec) {
  if (ec) {
    throw std::system_error(ec, hostspec);
  }
}
}  // namespace detail

// Resolves hostspec as quarn_getaddrinfo_hostspec2 does. On failure sets ec
// and returns an empty list; on success clears ec. A resolver status is set in
// resolver_category(); EAI_SYSTEM becomes errno in std::system_category().
// Not noexcept: the thread may be cancelled inside getaddrinfo, and its
// unwinding must pass through.
inline addrinfo_list resolve_hostspec(const char *hostspec, int port, int socktype,
                                      std::error_code &ec) {
  addrinfo *head = nullptr;
  const int status = quarn_getaddrinfo_hostspec2(hostspec, socktype, port, &head);
  if (status != 0) {
    ec = detail::status_error(status, errno);
    return addrinfo_list();
  }
  ec.clear();
  return addrinfo_list(head);
}

// As above; a hostspec that holds a NUL is refused with host_not_found
// without calling the resolver.
inline addrinfo_list resolve_hostspec(const std::string &hostspec, int port, int socktype,
                                      std::error_code &ec) {
  if (detail::refuse_nul(hostspec, ec)) {
    return addrinfo_list();
  }
  return resolve_hostspec(hostspec.c_str(), port, socktype, ec);
}

// As above, but throws std::system_error, whose what() names hostspec.
inline addrinfo_list resolve_hostspec(const char *hostspec, int port = 0, int socktype = 0) {
  std::error_code ec;
  addrinfo_list list = resolve_hostspec(hostspec, port, socktype, ec);
  detail::throw_if(ec, hostspec);
  return list;
}

inline addrinfo_list resolve_hostspec(const std::string &hostspec, int port = 0, int socktype = 0) {
  std::error_code ec;
  addrinfo_list list = resolve_hostspec(hostspec, port, socktype, ec);
  detail::throw_if(ec, hostspec.c_str());
  return list;
}

// The same four forms with a socket_type, which cannot be swapped with the
// port by mistake.
inline addrinfo_list resolve_hostspec(const char *hostspec, int port, socket_type type,
                                      std::error_code &ec) {
  return resolve_hostspec(hostspec, port, static_cast<int>(type), ec);
}
inline addrinfo_list resolve_hostspec(const std::string &hostspec, int port, socket_type type,
                                      std::error_code &ec) {
  return resolve_hostspec(hostspec, port, static_cast<int>(type), ec);
}
inline addrinfo_list resolve_hostspec(const char *hostspec, int port, socket_type type) {
  return resolve_hostspec(hostspec, port, static_cast<int>(type));
}
inline addrinfo_list resolve_hostspec(const std::string &hostspec, int port, socket_type type) {
  return resolve_hostspec(hostspec, port, static_cast<int>(type));
}

}  // namespace quarn

#endif  // QUARN_HOSTSPEC_HPP
