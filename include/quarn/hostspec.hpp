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

#include <cstddef>
#include <iterator>
#include <string>
#include <system_error>

#include <netdb.h>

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

namespace detail {
class resolver_error_category final : public std::error_category {
 public:
  const char *name() const noexcept override { return "quarn.resolver"; }
  std::string message(int status) const override { return gai_strerror(status); }
};
}  // namespace detail

// The resolver's EAI_ statuses as std::error_codes.
inline const std::error_category &resolver_category() noexcept {
  static const detail::resolver_error_category category;
  return category;
}

// Resolves hostspec as quarn_getaddrinfo_hostspec2 does. On failure sets ec to
// the status in resolver_category() and returns an empty list; on success
// clears ec.
inline addrinfo_list resolve_hostspec(const char *hostspec, int port, int socktype,
                                      std::error_code &ec) noexcept {
  addrinfo *head = nullptr;
  const int status = quarn_getaddrinfo_hostspec2(hostspec, socktype, port, &head);
  if (status != 0) {
    ec.assign(status, resolver_category());
    return addrinfo_list();
  }
  ec.clear();
  return addrinfo_list(head);
}

inline addrinfo_list resolve_hostspec(const std::string &hostspec, int port, int socktype,
                                      std::error_code &ec) noexcept {
  return resolve_hostspec(hostspec.c_str(), port, socktype, ec);
}

// As above, but throws std::system_error, whose what() names hostspec.
inline addrinfo_list resolve_hostspec(const char *hostspec, int port = 0, int socktype = 0) {
  std::error_code ec;
  addrinfo_list list = resolve_hostspec(hostspec, port, socktype, ec);
  if (ec) {
    throw std::system_error(ec, hostspec);
  }
  return list;
}

inline addrinfo_list resolve_hostspec(const std::string &hostspec, int port = 0, int socktype = 0) {
  return resolve_hostspec(hostspec.c_str(), port, socktype);
}

}  // namespace quarn

#endif  // QUARN_HOSTSPEC_HPP
