// SPDX-License-Identifier: MIT
// The header-only C++ layer, on numeric addresses and localhost only
// (skipped where the hosts file does not answer it, which would ask DNS).
// Leaks show up under the asan workflow.

#include <quarn/hostspec.hpp>

#include "support/hosts_file.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// One object owns a list, so copying is ruled out: two owners would free the same nodes twice.
// is_convertible looks at implicit conversion only, so a list can still be tested in a condition
// or by EXPECT_TRUE.
static_assert(std::is_nothrow_move_constructible<quarn::addrinfo_list>::value, "");
static_assert(std::is_nothrow_move_assignable<quarn::addrinfo_list>::value, "");
static_assert(!std::is_copy_constructible<quarn::addrinfo_list>::value, "");
static_assert(!std::is_copy_assignable<quarn::addrinfo_list>::value, "");
static_assert(!std::is_convertible<quarn::addrinfo_list, bool>::value, "explicit operator bool");
static_assert(std::is_same<std::iterator_traits<quarn::addrinfo_list::iterator>::iterator_category,
                           std::forward_iterator_tag>::value,
              "");

// At 300 characters this is longer than the 255 octets a DNS name may have; the tests below expect
// EAI_NONAME for it.
const std::string too_long_host(300, 'r');

using kinds = std::vector<std::pair<int, int>>;

// Keeps the order of the list, so comparing two results also compares length and order, but not
// addresses or ports.
kinds kinds_of(const quarn::addrinfo_list &list) {
  kinds result;
  for (const addrinfo &ai : list) {
    result.emplace_back(ai.ai_socktype, ai.ai_protocol);
  }
  return result;
}

TEST(AddrinfoList, RangeForWalksEveryAddress) {
  const quarn::addrinfo_list list = quarn::resolve_hostspec("127.0.0.1:7");

  // Counting over the raw ai_next links gives a figure that does not depend on the iterators under
  // test.
  std::size_t count = 0;
  for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    ++count;
  }
  EXPECT_GE(count, 2U);  // any socket type: at least stream and datagram
  EXPECT_EQ(static_cast<std::size_t>(std::distance(list.begin(), list.end())), count);
  for (const addrinfo &ai : list) {
    EXPECT_EQ(ai.ai_family, AF_INET);
  }
  auto it = list.begin();
  // Post-increment must return the old position while the iterator itself moves on; the next line
  // then reads the second entry, which the count of at least two provides.
  EXPECT_EQ(it++, list.begin());
  EXPECT_EQ(&*it, list.get()->ai_next);
  EXPECT_EQ(it->ai_addrlen, sizeof(sockaddr_in));
}

TEST(AddrinfoList, EmptyByDefault) {
  const quarn::addrinfo_list list;
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list);
  EXPECT_EQ(list.get(), nullptr);
  EXPECT_EQ(list.begin(), list.end());
}

TEST(AddrinfoList, MovesTransferOwnership) {
  quarn::addrinfo_list a = quarn::resolve_hostspec("tcp/127.0.0.1:80");
  // Comparing against this pointer later shows that the same nodes changed hands and were not
  // copied.
  addrinfo *const head = a.get();
  ASSERT_TRUE(a);

  quarn::addrinfo_list b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(b.get(), head);

  quarn::addrinfo_list c = quarn::resolve_hostspec("udp/127.0.0.1:53");
  c = std::move(b);        // frees c's own list
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.get(), head);

  // Going through a reference makes this a self-move. An assignment that freed its own list before
  // taking the other would lose head here.
  quarn::addrinfo_list &same = c;
  c = std::move(same);
  EXPECT_EQ(c.get(), head);
}

TEST(AddrinfoList, ReleaseHandsOverTheList) {
  quarn::addrinfo_list list = quarn::resolve_hostspec("tcp/127.0.0.1:80");
  addrinfo *const head = list.get();

  addrinfo *released = list.release();

  EXPECT_EQ(released, head);
  EXPECT_TRUE(list.empty());
  // After release() the object is empty and frees nothing, so the caller has to.
  freeaddrinfo(released);
}

TEST(ResolveHostspec, PortAndSocketTypeReachTheResolver) {
  const quarn::addrinfo_list list = quarn::resolve_hostspec("127.0.0.1", 8080, SOCK_DGRAM);
  // SOCK_DGRAM narrows the answer to a single UDP entry, where socket type 0 gives at least two
  // for a numeric host.
  EXPECT_EQ(kinds_of(list), (kinds{{SOCK_DGRAM, IPPROTO_UDP}}));
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(list.get()->ai_addr)->sin_port), 8080);
}

TEST(ResolveHostspec, SocktypeZeroMatchesTheShortCFunction) {
  addrinfo *c_list = nullptr;
  ASSERT_EQ(quarn_getaddrinfo_hostspec("127.0.0.1:7", 0, &c_list), 0);
  // Takes ownership of the C list, which is then freed when the test ends, whether or not the
  // comparison holds.
  const quarn::addrinfo_list expected(c_list);

  EXPECT_EQ(kinds_of(quarn::resolve_hostspec("127.0.0.1:7")), kinds_of(expected));
}

TEST(ResolveHostspec, ErrorCodeFormReportsTheResolverStatus) {
  // Starts with an unrelated error, so the check on ec passes only if the call overwrites it.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  const quarn::addrinfo_list list = quarn::resolve_hostspec(too_long_host, 0, 0, ec);

  EXPECT_TRUE(list.empty());
  EXPECT_EQ(ec, std::error_code(EAI_NONAME, quarn::resolver_category()));
  EXPECT_EQ(ec.message(), gai_strerror(EAI_NONAME));
}

TEST(ResolveHostspec, ErrorCodeClearedOnSuccess) {
  if (const char *why = localhost_could_reach_dns()) {
    GTEST_SKIP() << why;
  }
  // Starts as an error, since a fresh error_code would look like success even if the call never
  // cleared it.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  const quarn::addrinfo_list list =
      quarn::resolve_hostspec(std::string("http://localhost"), 0, 0, ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(list.empty());
}

TEST(ResolveHostspec, ThrowingFormNamesTheSpec) {
  // The first pass calls with a C string and the second with a std::string, so both argument forms
  // must throw the same code and text.
  for (const bool as_string : {false, true}) {
    try {
      if (as_string) {
        (void)quarn::resolve_hostspec(too_long_host);
      } else {
        (void)quarn::resolve_hostspec(too_long_host.c_str());
      }
      // Reached only when the call returns normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error &e) {
      EXPECT_EQ(e.code(), std::error_code(EAI_NONAME, quarn::resolver_category()));
      EXPECT_NE(std::string(e.what()).find(too_long_host), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(gai_strerror(EAI_NONAME)), std::string::npos);
    }
  }
}

TEST(ResolverCategory, NamesAndMessages) {
  const std::error_category &category = quarn::resolver_category();
  // Error codes compare their categories by address, so a second instance would make equal
  // statuses unequal.
  EXPECT_EQ(&category, &quarn::resolver_category());
  EXPECT_STREQ(category.name(), "quarn.resolver");
  for (const int status : {EAI_AGAIN, EAI_FAIL, EAI_NONAME, EAI_SERVICE, EAI_SOCKTYPE}) {
    EXPECT_EQ(category.message(status), gai_strerror(status));
  }
  // The same number under another category is a different error.
  EXPECT_NE(std::error_code(EAI_NONAME, category),
            std::error_code(EAI_NONAME, std::system_category()));
}

}  // namespace
