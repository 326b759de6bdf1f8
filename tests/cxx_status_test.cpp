// SPDX-License-Identifier: MIT
// The C++ layer's view of a lookup, through the stand-in resolver: what the
// overloads pass on, and how a status becomes a std::error_code.

#include <quarn/hostspec.hpp>

#include "support/fake_resolver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <type_traits>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Every overload passes port and socket type where they belong.
TEST(ResolveHostspecOverloads, PassPortAndSocketTypeInOrder) {
  std::error_code ec;
  const std::string spec = "relay";
  using quarn::socket_type;
  for (int form = 0; form < 8; ++form) {
    fake_resolver_answer(0, nullptr);
    switch (form) {
      case 0: (void)quarn::resolve_hostspec(spec.c_str(), 8080, SOCK_DGRAM, ec); break;
      case 1: (void)quarn::resolve_hostspec(spec, 8080, SOCK_DGRAM, ec); break;
      case 2: (void)quarn::resolve_hostspec(spec.c_str(), 8080, SOCK_DGRAM); break;
      case 3: (void)quarn::resolve_hostspec(spec, 8080, SOCK_DGRAM); break;
      case 4: (void)quarn::resolve_hostspec(spec.c_str(), 8080, socket_type::dgram, ec); break;
      case 5: (void)quarn::resolve_hostspec(spec, 8080, socket_type::dgram, ec); break;
      case 6: (void)quarn::resolve_hostspec(spec.c_str(), 8080, socket_type::dgram); break;
      default: (void)quarn::resolve_hostspec(spec, 8080, socket_type::dgram); break;
    }
    const fake_resolver_request &r = *fake_resolver_last();
    ASSERT_EQ(r.calls, 1) << form;
    EXPECT_STREQ(r.service, "8080") << form;
    EXPECT_EQ(r.hints.ai_socktype, SOCK_DGRAM) << form;
  }
}

// A std::string is the whole name: one that holds a NUL is refused.
TEST(ResolveHostspecOverloads, EmbeddedNulIsRefused) {
  const std::string spec("127.0.0.1\0.example:22", 22);
  fake_resolver_answer(0, nullptr);
  std::error_code ec;

  EXPECT_TRUE(quarn::resolve_hostspec(spec, 0, 0, ec).empty());
  EXPECT_EQ(ec, quarn::resolver_errc::host_not_found);
  EXPECT_THROW((void)quarn::resolve_hostspec(spec), std::system_error);
  EXPECT_EQ(fake_resolver_last()->calls, 0);
}

// Each status, through resolve_hostspec, as a named code and as a portable
// condition where it has one.
struct status_case {
  const char *name;
  int status;
  quarn::resolver_errc named;
  std::errc condition;  // std::errc{} where there is none
};

void PrintTo(const status_case &c, std::ostream *os) { *os << c.name; }

using quarn::resolver_errc;

const status_case status_cases[] = {
    {"memory", EAI_MEMORY, resolver_errc::out_of_memory, std::errc::not_enough_memory},
    {"again", EAI_AGAIN, resolver_errc::try_again, std::errc::resource_unavailable_try_again},
    {"family", EAI_FAMILY, resolver_errc::family_not_supported,
     std::errc::address_family_not_supported},
    {"socktype", EAI_SOCKTYPE, resolver_errc::socket_type_not_supported, std::errc::not_supported},
    {"badflags", EAI_BADFLAGS, resolver_errc::bad_flags, std::errc::invalid_argument},
    {"noname", EAI_NONAME, resolver_errc::host_not_found, std::errc{}},
    {"fail", EAI_FAIL, resolver_errc::no_recovery, std::errc{}},
    {"service", EAI_SERVICE, resolver_errc::service_not_found, std::errc{}},
    {"overflow", EAI_OVERFLOW, resolver_errc::overflow, std::errc{}},
#ifdef EAI_NODATA
    {"nodata", EAI_NODATA, resolver_errc::no_data, std::errc{}},
#endif
#ifdef EAI_ADDRFAMILY
    {"addrfamily", EAI_ADDRFAMILY, resolver_errc::no_address_in_family, std::errc{}},
#endif
};

// The swapped call, (spec, socket type, port), does not compile with a
// socket_type: no conversion to or from int.
static_assert(!std::is_convertible<quarn::socket_type, int>::value, "");
static_assert(!std::is_convertible<int, quarn::socket_type>::value, "");

class ResolverErrors : public ::testing::TestWithParam<status_case> {};

TEST_P(ResolverErrors, NamedAndComparable) {
  const status_case &c = GetParam();
  fake_resolver_answer(c.status, nullptr);
  std::error_code ec;

  (void)quarn::resolve_hostspec("relay", 0, 0, ec);

  EXPECT_EQ(ec, c.named);
  EXPECT_EQ(ec.value(), c.status);
  EXPECT_EQ(ec.category(), quarn::resolver_category());
  EXPECT_EQ(ec.message(), gai_strerror(c.status));
  if (c.condition != std::errc{}) {
    EXPECT_EQ(ec, c.condition);
    EXPECT_EQ(ec.default_error_condition(), std::make_error_condition(c.condition));
  } else {
    EXPECT_EQ(ec.default_error_condition().category(), quarn::resolver_category());
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, ResolverErrors, ::testing::ValuesIn(status_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// EAI_SYSTEM says "see errno": the code is that errno, in system_category.
TEST(ResolverErrors, SystemStatusBecomesErrno) {
  fake_resolver_answer(EAI_SYSTEM, nullptr);
  fake_resolver_on_call([] { errno = EMFILE; });
  std::error_code ec;

  (void)quarn::resolve_hostspec("relay", 0, 0, ec);
  fake_resolver_on_call(nullptr);

  EXPECT_EQ(ec, std::error_code(EMFILE, std::system_category()));
  EXPECT_EQ(ec, std::errc::too_many_files_open);
}

}  // namespace
