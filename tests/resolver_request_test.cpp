// SPDX-License-Identifier: MIT
// What the module asks the resolver: host text, service text and hints, seen
// through the stand-in getaddrinfo. No query leaves the process.

#include <quarn/hostspec.h>

#include "support/fake_resolver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

enum class entry { hostspec, hostspec2 };

// spec, socktype and port go in; host, service and the two hints are what the resolver must
// receive. service is text because the port travels as a decimal string, "0" when neither the
// text, the caller nor a prefix gives one.
struct request_case {
  const char *name;
  entry via;
  std::string spec;
  int socktype;  // ignored through quarn_getaddrinfo_hostspec
  int port;
  std::string host;
  std::string service;
  int hint_socktype;
  int hint_protocol;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name instead
// of dumping the bytes of the struct.
void PrintTo(const request_case &c, std::ostream *os) { *os << c.name; }

// Passes res on as it is, so that the test can compare the pointer the resolver saw with the
// address of its own variable.
int call(entry via, const std::string &spec, int socktype, int port, addrinfo **res) {
  return via == entry::hostspec ? quarn_getaddrinfo_hostspec(spec.c_str(), port, res)
                                : quarn_getaddrinfo_hostspec2(spec.c_str(), socktype, port, res);
}

constexpr int stream = SOCK_STREAM;
constexpr int dgram = SOCK_DGRAM;
constexpr int tcp = IPPROTO_TCP;
constexpr int udp = IPPROTO_UDP;
// Rows with h1 have no caller's socket type, so a nonzero type hint there can come only from the
// prefix.
constexpr auto h1 = entry::hostspec;
constexpr auto h2 = entry::hostspec2;

const request_case request_cases[] = {
    // Prefixes: socket type, protocol and default port.
    {"http_scheme", h1, "http://relay", 0, 0, "relay", "80", stream, tcp},
    {"http_slash", h1, "http/relay", 0, 0, "relay", "80", stream, tcp},
    {"tcp", h1, "tcp/relay", 0, 0, "relay", "0", stream, tcp},
    {"udp", h1, "udp/10.0.0.1:53", 0, 0, "10.0.0.1", "53", dgram, udp},
    {"no_prefix", h1, "relay", 0, 0, "relay", "0", 0, 0},
    // The caller's port beats the prefix default; a port in the text beats both.
    {"http_caller_port", h1, "http://relay", 0, 443, "relay", "443", stream, tcp},
    {"http_text_port", h1, "http://relay:81", 0, 443, "relay", "81", stream, tcp},
    {"http_slash_text_port", h1, "http/relay:8080", 0, 0, "relay", "8080", stream, tcp},
    {"tcp_caller_port", h1, "tcp/relay", 0, 25, "relay", "25", stream, tcp},
    {"text_port_zero", h1, "relay:0", 0, 443, "relay", "0", 0, 0},
    {"empty_port_text", h1, "relay:", 0, 443, "relay", "0", 0, 0},
    {"http_empty_port_text", h1, "http://relay:", 0, 0, "relay", "0", stream, tcp},
    {"negative_caller_port", h1, "relay", 0, -1, "relay", "4294967295", 0, 0},
    {"negative_caller_port_beats_default", h1, "http://relay", 0, -1, "relay", "4294967295", stream,
     tcp},
    {"udp_without_port", h1, "udp/relay", 0, 0, "relay", "0", dgram, udp},
    // The caller's socket type, and a prefix replacing it.
    {"caller_dgram", h2, "relay:53", dgram, 0, "relay", "53", dgram, 0},
    {"caller_stream", h2, "relay", stream, 8080, "relay", "8080", stream, 0},
    {"caller_any_via_hostspec2", h2, "relay:53", 0, 0, "relay", "53", 0, 0},
    {"prefix_beats_caller", h2, "udp/relay", stream, 53, "relay", "53", dgram, udp},
    {"http_beats_caller_dgram", h2, "http://relay", dgram, 0, "relay", "80", stream, tcp},
    {"caller_raw_passed_on", h2, "relay", SOCK_RAW, 0, "relay", "0", SOCK_RAW, 0},
    // Not prefixes: the first colon splits, a slash is part of the host.
    {"upper_case_scheme", h1, "HTTP://relay", 0, 443, "HTTP", "0", 0, 0},
    {"first_prefix_character_counts", h1, "Tcp/relay", 0, 0, "Tcp/relay", "0", 0, 0},
    {"udp_upper_first", h2, "Udp/relay", stream, 9, "Udp/relay", "9", stream, 0},
    {"other_scheme", h1, "ftp://relay:21", 0, 0, "ftp", "0", 0, 0},
    {"unknown_slash_prefix", h1, "sctp/relay", 0, 7, "sctp/relay", "7", 0, 0},
    {"space_before_prefix", h1, " http://relay", 0, 0, " http", "0", 0, 0},
    {"short_of_prefix", h1, "tcp", 0, 5, "tcp", "5", 0, 0},
    {"almost_scheme", h1, "http:/relay", 0, 0, "http", "0", 0, 0},
    {"http_slash_is_not_udp", h1, "http/udp/relay", 0, 0, "udp/relay", "80", stream, tcp},
    // Host text: nothing is taken out of it.
    {"path_kept", h1, "http://relay/index", 0, 0, "relay/index", "80", stream, tcp},
    {"second_colon", h1, "relay:8:9", 0, 0, "relay", "8", 0, 0},
    {"ipv6_literal", h1, "::1", 0, 0, "", "0", 0, 0},
    {"bracketed_ipv6", h1, "[::1]:80", 0, 0, "[", "0", 0, 0},
    {"empty_host_with_port", h1, "tcp/:88", 0, 0, "", "88", stream, tcp},
    {"empty_text", h1, "", 0, 5, "", "5", 0, 0},
    {"tcp_prefix_only", h1, "tcp/", 0, 9, "", "9", stream, tcp},
    {"udp_prefix_only", h1, "udp/", 0, 9, "", "9", dgram, udp},
    {"http_slash_only", h1, "http/", 0, 0, "", "80", stream, tcp},
    {"http_scheme_only", h1, "http://", 0, 0, "", "80", stream, tcp},
    {"http_scheme_only_port", h1, "http://", 0, 8, "", "8", stream, tcp},
};

class ResolverRequest : public ::testing::TestWithParam<request_case> {};

TEST_P(ResolverRequest, AsksTheResolverExactly) {
  const request_case &c = GetParam();
  // Success with no list behind it, so the test has nothing to free.
  fake_resolver_answer(0, nullptr);
  addrinfo *res = nullptr;

  ASSERT_EQ(call(c.via, c.spec, c.socktype, c.port, &res), 0);

  const fake_resolver_request &r = *fake_resolver_last();
  ASSERT_EQ(r.calls, 1);
  // Null is ruled out before the texts are compared, because an empty host must arrive as "" and
  // not as a null pointer, as in the "::1" row.
  ASSERT_FALSE(r.host_is_null);
  ASSERT_FALSE(r.service_is_null);
  ASSERT_FALSE(r.hints_is_null);
  EXPECT_EQ(r.host, c.host);
  EXPECT_EQ(r.service, c.service);
  EXPECT_EQ(r.hints.ai_socktype, c.hint_socktype);
  EXPECT_EQ(r.hints.ai_protocol, c.hint_protocol);
  // No flags and AF_UNSPEC leave both address families open. The members after these must be zero
  // or null, as getaddrinfo demands of its hints.
  EXPECT_EQ(r.hints.ai_flags, 0);
  EXPECT_EQ(r.hints.ai_family, AF_UNSPEC);
  EXPECT_EQ(r.hints.ai_addrlen, 0U);
  EXPECT_EQ(r.hints.ai_addr, nullptr);
  EXPECT_EQ(r.hints.ai_canonname, nullptr);
  EXPECT_EQ(r.hints.ai_next, nullptr);
  // The resolver gets the caller's own pointer, not that of a local variable copied over later.
  EXPECT_EQ(r.res, &res);
}

// The row names become test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Specs, ResolverRequest, ::testing::ValuesIn(request_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The port after the colon, read like strtol with base 0 on a 32-bit long in
// the C locale, then written as unsigned decimal.
struct port_case {
  const char *name;
  // Only what follows the colon; the test puts "relay:" in front.
  std::string text;
  std::string service;
};

void PrintTo(const port_case &c, std::ostream *os) { *os << c.name; }

// A leading 0 means octal, so "00000000000000000000053" is 5*8+3 = 43 and "08" stops after the 0.
// Values are clamped to the signed 32-bit range before they are written as unsigned: "4294967295"
// becomes 2147483647, while "-0x10" is -16 and comes out as 4294967296-16 = 4294967280. The port
// range plays no part, so 65536 stays whole. The "\x1c" literal is split from "53" because a hex
// escape would swallow the digits after it.
const port_case port_cases[] = {
    {"decimal", "53", "53"},
    {"hex", "0x50", "80"},
    {"hex_upper", "0X50", "80"},
    {"hex_digits_upper", "0xFF", "255"},
    {"hex_without_digits", "0x", "0"},
    {"hex_bad_digit", "0xg", "0"},
    {"octal", "010", "8"},
    {"octal_stops_at_8", "08", "0"},
    {"many_leading_zeros", "00000000000000000000053", "43"},
    {"no_binary_form", "0b11", "0"},
    {"no_binary_form_upper", "0B11", "0"},
    {"leading_space_trailing_text", " 53abc", "53"},
    {"all_six_spaces", "\t\n\v\f\r 53", "53"},
    {"sign_after_space", " -1", "4294967295"},
    {"backspace_is_no_space", "\b53", "0"},
    {"file_separator_is_no_space",
     "\x1c"
     "53",
     "0"},
    {"non_c_locale_space", std::string(1, '\xa0') + "53", "0"},
    {"trailing_space", "53 ", "53"},
    {"exponent_ignored", "1e3", "1"},
    {"plus", "+53", "53"},
    {"minus_one", "-1", "4294967295"},
    {"negative_hex", "-0x10", "4294967280"},
    {"space_after_sign", "- 1", "0"},
    {"two_signs", "+-1", "0"},
    {"no_digits", "abc", "0"},
    {"beyond_port_range", "65536", "65536"},
    {"int32_max", "2147483647", "2147483647"},
    {"int32_max_plus_one", "2147483648", "2147483647"},
    {"uint32_max", "4294967295", "2147483647"},
    {"eleven_nines", "99999999999", "2147483647"},
    {"beyond_64_bits", "0xFFFFFFFFFFFFFFFFFFFF", "2147483647"},
    {"hex_2_to_the_64_clamps", "0x10000000000000000", "2147483647"},
    {"decimal_2_to_the_64_clamps", "18446744073709551616", "2147483647"},
    {"negative_2_to_the_64_clamps", "-0x10000000000000000", "2147483648"},
    {"hex_int32_max", "0x7fffffff", "2147483647"},
    {"hex_beyond_int32", "0x80000000", "2147483647"},
    {"int32_min", "-2147483648", "2147483648"},
    {"int32_min_minus_one", "-2147483649", "2147483648"},
    {"minus_eleven_nines", "-99999999999", "2147483648"},
    {"hex_int32_min", "-0x80000000", "2147483648"},
    {"long_leading_space", std::string(1000, ' ') + "80", "80"},
};

class PortText : public ::testing::TestWithParam<port_case> {};

TEST_P(PortText, BecomesServiceText) {
  const port_case &c = GetParam();
  fake_resolver_answer(0, nullptr);
  addrinfo *res = nullptr;
  // Set just before the call, so that any change seen afterwards comes from the call itself.
  errno = 4242;

  // The caller's 443 is there to lose: text that reads as 0, such as "abc", must give "0" and not
  // fall back to it.
  ASSERT_EQ(quarn_getaddrinfo_hostspec(("relay:" + c.text).c_str(), 443, &res), 0);

  EXPECT_EQ(errno, 4242);  // not even a clamped port sets ERANGE
  ASSERT_EQ(fake_resolver_last()->calls, 1);
  EXPECT_STREQ(fake_resolver_last()->host, "relay");
  EXPECT_EQ(fake_resolver_last()->service, c.service);
}

INSTANTIATE_TEST_SUITE_P(Numbers, PortText, ::testing::ValuesIn(port_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Hosts of up to 255 characters are passed on whole; a longer one is refused
// with EAI_NONAME before the resolver, and *res is left alone.
struct host_length_case {
  const char *name;
  std::string spec;
  std::string host;  // empty: refused
};

void PrintTo(const host_length_case &c, std::ostream *os) { *os << c.name; }

// These must stay above the table: objects in one file are initialized in order of definition, and
// the rows copy both strings.
const std::string host_255(255, 'a');
const std::string host_256(256, 'a');

// Only the host's own characters count: "tcp/" plus 255 of them is 259 long and passes, while 256
// are refused with or without a port or prefix.
const host_length_case host_length_cases[] = {
    {"host_255", host_255, host_255},
    {"host_255_with_port", host_255 + ":80", host_255},
    {"prefix_not_counted", "tcp/" + host_255, host_255},
    {"host_256", host_256, ""},
    {"host_256_with_port", host_256 + ":80", ""},
    {"host_256_after_prefix", "http://" + host_256, ""},
    {"host_300", std::string(300, 'r'), ""},
    {"host_300_with_port", std::string(300, 'r') + ":80", ""},
    {"host_256_after_prefix_with_port", "tcp/" + host_256 + ":80", ""},
    {"one_mebibyte", std::string(1 << 20, 'r'), ""},
    {"one_mebibyte_with_port", std::string(1 << 20, 'r') + ":80", ""},
};

class HostLength : public ::testing::TestWithParam<host_length_case> {};

TEST_P(HostLength, LongHostsAreRefusedNotCut) {
  const host_length_case &c = GetParam();
  fake_resolver_answer(0, nullptr);
  addrinfo sentinel{};
  // Starts at a known address, so that even a null written on refusal would show.
  addrinfo *res = &sentinel;
  errno = 4242;

  const int status = quarn_getaddrinfo_hostspec(c.spec.c_str(), 0, &res);

  EXPECT_EQ(errno, 4242);
  if (c.host.empty()) {
    EXPECT_EQ(status, EAI_NONAME);
    // No call at all: the refusal comes from the length check and not from the resolver.
    EXPECT_EQ(fake_resolver_last()->calls, 0);
    EXPECT_EQ(res, &sentinel);
  } else {
    // res is not compared on this path, since after a success it is the resolver's to set.
    EXPECT_EQ(status, 0);
    ASSERT_EQ(fake_resolver_last()->calls, 1);
    EXPECT_EQ(fake_resolver_last()->host, c.host);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostLength, ::testing::ValuesIn(host_length_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The resolver's status comes back untouched; only the resolver writes *res.
class ResolverStatus : public ::testing::TestWithParam<int> {};

TEST_P(ResolverStatus, PassesThroughAndLeavesResAlone) {
  fake_resolver_answer(GetParam(), nullptr);
  addrinfo sentinel{};
  addrinfo *res = &sentinel;
  errno = 4242;

  // One armed answer serves both functions. res and errno are checked after the second call, so a
  // change made by either one shows.
  EXPECT_EQ(quarn_getaddrinfo_hostspec2("udp/relay:53", SOCK_STREAM, 0, &res), GetParam());
  EXPECT_EQ(quarn_getaddrinfo_hostspec("relay", 0, &res), GetParam());

  EXPECT_EQ(fake_resolver_last()->calls, 2);
  EXPECT_EQ(res, &sentinel);
  EXPECT_EQ(errno, 4242);
}

// EAI_SYSTEM is where a kept errno matters most, since that status sends the caller to errno for
// the cause. The plain number at the end catches a function that passes on only the codes it
// knows.
INSTANTIATE_TEST_SUITE_P(Codes, ResolverStatus,
                         ::testing::Values(EAI_AGAIN, EAI_FAIL, EAI_NONAME, EAI_SERVICE,
                                           EAI_SOCKTYPE, EAI_MEMORY, EAI_SYSTEM, 12345));

// Sharing the suite name with the parameterized tests is no clash, as those are registered under
// Codes/ResolverStatus.
TEST(ResolverStatus, SuccessHandsOverTheResolversList) {
  // Lives on the stack, so it must never go to freeaddrinfo.
  addrinfo answer{};
  fake_resolver_answer(0, &answer);
  addrinfo *res = nullptr;

  EXPECT_EQ(quarn_getaddrinfo_hostspec("relay:53", 0, &res), 0);

  // The same pointer, not a copy of the list.
  EXPECT_EQ(res, &answer);
}

}  // namespace
