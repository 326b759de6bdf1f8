// SPDX-License-Identifier: MIT
// quarn-resolve as a person runs it, on numeric hosts and loopback listeners
// of its own: output lines, options, messages and exit statuses.

#include <quarn/version.h>

#include "support/loopback.h"
#include "support/program.h"
#include "tool_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using run_result = program::result;

const std::vector<std::string> tool = {QUARN_RESOLVE_COMMAND};
const std::vector<std::string> stand_in_tool = {QUARN_RESOLVE_STAND_IN_COMMAND};

// Runs quarn-resolve with args; stdout goes to stdout_path when one is given,
// and to the same file as stderr when that is "stderr".
run_result run_tool(std::vector<std::string> args, const std::string &stdout_path = "",
                    const std::vector<std::string> &command = tool) {
  return program::run(command, std::move(args), stdout_path);
}

struct tool_case {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

void PrintTo(const tool_case &c, std::ostream *os) { *os << c.name; }

const tool_case tool_cases[] = {
    {"tcp", {"tcp/127.0.0.1:8080"}, 0, "ipv4 127.0.0.1 8080 stream tcp\n"},
    {"http_default_port", {"http://127.0.0.1"}, 0, "ipv4 127.0.0.1 80 stream tcp\n"},
    {"udp", {"udp/127.0.0.1:53"}, 0, "ipv4 127.0.0.1 53 dgram udp\n"},
    {"type_dgram", {"-t", "dgram", "127.0.0.1:53"}, 0, "ipv4 127.0.0.1 53 dgram udp\n"},
    {"type_stream_and_port",
     {"-t", "stream", "-p", "443", "127.0.0.1"},
     0,
     "ipv4 127.0.0.1 443 stream tcp\n"},
    {"prefix_beats_type", {"-t", "dgram", "tcp/127.0.0.1:1"}, 0, "ipv4 127.0.0.1 1 stream tcp\n"},
    {"options_after_spec",
     {"127.0.0.1", "-t", "stream", "-p", "65535"},
     0,
     "ipv4 127.0.0.1 65535 stream tcp\n"},
    {"several_specs",
     {"udp/127.0.0.1:53", "tcp/127.0.0.1:25"},
     0,
     "ipv4 127.0.0.1 53 dgram udp\nipv4 127.0.0.1 25 stream tcp\n"},
    {"long_type_and_port",
     {"--type=dgram", "--port", "53", "127.0.0.1"},
     0,
     "ipv4 127.0.0.1 53 dgram udp\n"},
    {"any_type",
     {"-t", "any", "-p", "7", "127.0.0.1"},
     0,
     "ipv4 127.0.0.1 7 stream tcp\nipv4 127.0.0.1 7 dgram udp\nipv4 127.0.0.1 7 raw 0\n"},
};

class QuarnResolve : public ::testing::TestWithParam<tool_case> {};

TEST_P(QuarnResolve, PrintsOneLinePerAddress) {
  const tool_case &c = GetParam();
  const run_result r = run_tool(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Runs, QuarnResolve, ::testing::ValuesIn(tool_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(QuarnResolveFailure, ReportsAndGoesOn) {
  const std::string long_spec(300, 'r');

  const run_result r = run_tool({long_spec, "tcp/127.0.0.1:1"});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "ipv4 127.0.0.1 1 stream tcp\n");
  EXPECT_EQ(r.err, "quarn-resolve: " + long_spec + ": " + gai_strerror(EAI_NONAME) + "\n");
}

TEST(QuarnResolveFailure, OutputStaysInSpecOrder) {
  const std::string long_spec(300, 'r');

  const run_result r =
      run_tool({"tcp/127.0.0.1:1", long_spec, "tcp/127.0.0.1:2", "tcp/127.0.0.1:70000"}, "stderr");

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "ipv4 127.0.0.1 1 stream tcp\nquarn-resolve: " + long_spec + ": " +
                       gai_strerror(EAI_NONAME) +
                       "\nipv4 127.0.0.1 2 stream tcp\n"
                       "quarn-resolve: warning: tcp/127.0.0.1:70000: port 70000 is outside 0-65535 "
                       "(glibc wraps it to 4464)\nipv4 127.0.0.1 4464 stream tcp\n");
}

// With -v too: each host specification's lookup and attempt lines come
// after the line of the one before, stdout and stderr in one file.
TEST(QuarnResolveConnect, VerboseOutputStaysInSpecOrder) {
  loopback::listener live(AF_INET);
  const std::string port = std::to_string(live.port());
  const std::string hosts = "QUARN_TEST_HOSTS=relay=127.0.0.1@" + port;
  const std::string numeric = "127.0.0.1:" + port;
  const run_result r =
      program::run(stand_in_tool, {"-c", "-v", numeric, "relay", numeric}, "stderr", {hosts});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string kinds;  // one letter a line: Lookup, Attempt, the Peer's address
  for (std::size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
    kinds += r.out.compare(at, 9, "* lookup ") == 0 ? 'L'
             : r.out.compare(at, 2, "* ") == 0      ? 'A'
                                                    : 'P';
  }
  EXPECT_EQ(kinds, "APLLAPAP") << r.out;
}

TEST(QuarnResolveFailure, FailedWriteIsNoSuccess) {
  const run_result r = run_tool({"tcp/127.0.0.1:80"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quarn-resolve: stdout"), std::string::npos) << r.err;
}

// A stdout error that only the final flush sees: a short listing to a full
// device stays in the buffer until then.
TEST(QuarnResolveFailure, ErrorAtTheFinalFlushIsNoSuccess) {
  const run_result r = run_tool({"-c", "udp/127.0.0.1:9"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quarn-resolve: stdout"), std::string::npos) << r.err;
}

// A write that fails in the middle of the run, with nothing written after
// it: stdio dropped the line, so the final flush succeeds and only the
// stream's error flag still tells. The message gives the write's own error,
// not what a flush that succeeded found in errno (the refusal before) nor
// what the connections left there since.
TEST(QuarnResolveFailure, ErrorOnlyTheStreamRemembersIsNoSuccess) {
  loopback::listener live(AF_INET);
  const std::string connects = "127.0.0.1:" + std::to_string(live.port());
  const std::string refused = "127.0.0.1:" + std::to_string(loopback::refusing_port(AF_INET));
  const run_result r = run_tool({"-c", refused, connects, refused}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  const std::string failure =
      "quarn-resolve: " + refused + ": " + std::strerror(ECONNREFUSED) + "\n";
  EXPECT_EQ(r.err, failure + failure + "quarn-resolve: stdout: " + std::strerror(ENOSPC) + "\n");
}

// Tabs and control bytes are escaped in the echo too.
TEST(QuarnResolveFailure, TabAndControlBytesAreEscaped) {
  const std::string spec = std::string(260, 'r') + "\t\x01";
  const run_result r = run_tool({spec});
  EXPECT_EQ(r.err, "quarn-resolve: " + std::string(260, 'r') +
                       "\\t\\x01: " + gai_strerror(EAI_NONAME) + "\n");
}

// A listed port outside 0-65535: the listing is the resolver's, with a
// warning of what glibc makes of it (the low 16 bits below 2^31, else
// EAI_SERVICE: "relay:-1" asks for 4294967295).
TEST(QuarnResolveFailure, OutOfRangePortIsWarnedAbout) {
  const std::string warning = "quarn-resolve: warning: tcp/127.0.0.1:";
  const run_result wrapped = run_tool({"tcp/127.0.0.1:70000"});
  EXPECT_EQ(wrapped.status, 0);
  EXPECT_EQ(wrapped.out, "ipv4 127.0.0.1 4464 stream tcp\n");
  EXPECT_EQ(wrapped.err,
            warning + "70000: port 70000 is outside 0-65535 (glibc wraps it to 4464)\n");

  const run_result refused = run_tool({"tcp/127.0.0.1:-1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, warning + "-1: port 4294967295 is outside 0-65535 (glibc refuses it)\n" +
                             "quarn-resolve: tcp/127.0.0.1:-1: " + gai_strerror(EAI_SERVICE) +
                             "\n");
}

// An echoed spec can neither end the line nor steer the terminal.
TEST(QuarnResolveFailure, EchoedSpecIsEscaped) {
  const std::string spec =
      std::string(260, 'r') + "\nipv4 6.6.6.6 22 stream tcp\r\x1b[2J\\\x7f\xff";

  const run_result r = run_tool({spec});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quarn-resolve: " + std::string(260, 'r') +
                       "\\nipv4 6.6.6.6 22 stream tcp\\r\\e[2J\\\\\\x7f\\xff: " +
                       gai_strerror(EAI_NONAME) + "\n");
}

// Through the stand-in resolver: an IPv6 answer, and a temporary failure.
TEST(QuarnResolveStandIn, PrintsIpv6) {
  const run_result r = run_tool({"tcp/ipv6-loopback:8080"}, "", stand_in_tool);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ipv6 ::1 8080 stream tcp\n");
  EXPECT_EQ(r.err, "");
}

TEST(QuarnResolveStandIn, TemporaryFailureHasItsOwnStatus) {
  const run_result temporary = run_tool({"try-again:53", "127.0.0.1:1"}, "", stand_in_tool);
  EXPECT_EQ(temporary.status, 75);
  EXPECT_EQ(temporary.err,
            std::string("quarn-resolve: try-again:53: ") + gai_strerror(EAI_AGAIN) + "\n");

  // A failure for good outweighs a temporary one.
  const run_result both = run_tool({"try-again", std::string(300, 'r')}, "", stand_in_tool);
  EXPECT_EQ(both.status, 2);

  const run_result connecting = run_tool({"-c", "try-again:53"}, "", stand_in_tool);
  EXPECT_EQ(connecting.status, 75);
}

// --connect: the one address that answered, in the same format.
TEST(QuarnResolveConnect, PrintsTheAddressThatAnswered) {
  loopback::listener live(AF_INET);
  const std::string port = std::to_string(live.port());

  const run_result r = run_tool({"--connect", "tcp/127.0.0.1:" + port});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ipv4 127.0.0.1 " + port + " stream tcp\n");
  EXPECT_EQ(r.err, "");

  // A datagram connect sends nothing, so it answers at once.
  const run_result udp = run_tool({"-c", "-w", "1", "udp/127.0.0.1:" + port});
  EXPECT_EQ(udp.status, 0);
  EXPECT_EQ(udp.out, "ipv4 127.0.0.1 " + port + " dgram udp\n");
}

TEST(QuarnResolveConnect, Ipv6ThroughTheStandIn) {
  if (!loopback::ipv6_available()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  loopback::listener live(AF_INET6);
  const std::string port = std::to_string(live.port());

  const run_result r = run_tool({"-c", "ipv6-loopback:" + port}, "", stand_in_tool);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ipv6 ::1 " + port + " stream tcp\n");
}

// Connecting, a port outside 0-65535 is refused before any lookup.
TEST(QuarnResolveConnect, PortAboveTheRangeIsRefused) {
  const run_result r = run_tool({"-c", "tcp/127.0.0.1:70000"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            std::string("quarn-resolve: tcp/127.0.0.1:70000: ") + gai_strerror(EAI_SERVICE) + "\n");
}

// The largest time limit -w takes, in full.
TEST(QuarnResolveConnect, LargestTimeLimitIsAccepted) {
  const run_result r = run_tool({"-c", "-w", "2147483.647", "udp/127.0.0.1:9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ipv4 127.0.0.1 9 dgram udp\n");
}

// -v: each attempt on stderr as it ends, like curl -v.
TEST(QuarnResolveConnect, VerboseShowsEachAttempt) {
  const int refusing = loopback::refusing_port(AF_INET);
  const run_result refused = run_tool({"-c", "-v", "127.0.0.1:" + std::to_string(refusing)});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err.rfind("* ipv4 127.0.0.1 " + std::to_string(refusing) + ": " +
                                  std::strerror(ECONNREFUSED) + " after ",
                              0),
            0U)
      << refused.err;

  loopback::listener live(AF_INET);
  const std::string port = std::to_string(live.port());
  const run_result connected = run_tool({"--connect", "--verbose", "tcp/127.0.0.1:" + port});
  EXPECT_EQ(connected.status, 0);
  EXPECT_EQ(connected.err.rfind("* ipv4 127.0.0.1 " + port + ": connected after ", 0), 0U)
      << connected.err;
  EXPECT_EQ(connected.out, "ipv4 127.0.0.1 " + port + " stream tcp\n");
}

// -v gives each attempt's own duration, and reports one still pending when
// the race ended as given up.
TEST(QuarnResolveConnect, VerboseDurationsAndGivenUp) {
  loopback::listener dead(AF_INET, loopback::listener::kind::silent);
  loopback::listener live(AF_INET);
  const std::string hosts = "QUARN_TEST_HOSTS=relay=127.0.0.1@" + std::to_string(dead.port()) +
                            ",127.0.0.1@" + std::to_string(live.port());
  const run_result r = program::run(stand_in_tool, {"-c", "-v", "relay"}, "", {hosts});
  ASSERT_EQ(r.status, 0) << r.err;
  int given_up_ms = -1;
  int connected_ms = -1;
  const std::string given_up =
      "* ipv4 127.0.0.1 " + std::to_string(dead.port()) + ": given up after ";
  const std::string connected =
      "* ipv4 127.0.0.1 " + std::to_string(live.port()) + ": connected after ";
  const std::size_t at_given_up = r.err.find(given_up);
  const std::size_t at_connected = r.err.find(connected);
  ASSERT_NE(at_given_up, std::string::npos) << r.err;
  ASSERT_NE(at_connected, std::string::npos) << r.err;
  given_up_ms = std::stoi(r.err.substr(at_given_up + given_up.size()));
  connected_ms = std::stoi(r.err.substr(at_connected + connected.size()));
  EXPECT_GE(given_up_ms, 240);
  EXPECT_LT(connected_ms, 100);
  // Each lookup, before the attempts it gave addresses to.
  const std::size_t at_ipv4 = r.err.find("* lookup relay ipv4: 2 addresses after ");
  EXPECT_LT(at_ipv4, at_given_up) << r.err;
  EXPECT_NE(r.err.find(std::string("* lookup relay ipv6: ") + gai_strerror(EAI_NODATA) + " after "),
            std::string::npos)
      << r.err;
}

// -v prints a lookup as it answers, not when the race is over: before the
// line of the refused first address it gave.
TEST(QuarnResolveConnect, VerboseLookupLineComesAsItAnswers) {
  const int refusing = loopback::refusing_port(AF_INET);
  loopback::listener live(AF_INET);
  const std::string hosts = "QUARN_TEST_HOSTS=relay=127.0.0.1@" + std::to_string(refusing) +
                            ",127.0.0.1@" + std::to_string(live.port());
  const run_result r = program::run(stand_in_tool, {"-c", "-v", "relay"}, "", {hosts});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t at_lookup = r.err.find("* lookup relay ipv4: 2 addresses after ");
  const std::size_t at_refused = r.err.find("* ipv4 127.0.0.1 " + std::to_string(refusing) + ": " +
                                            std::strerror(ECONNREFUSED) + " after ");
  ASSERT_NE(at_refused, std::string::npos) << r.err;
  EXPECT_LT(at_lookup, at_refused) << r.err;
}

// A wait that poll refuses for good (anything but EINTR) would fail again
// at once: the run ends there, exit 1, naming the call. EINTR is no failure:
// the connection goes on.
TEST(QuarnResolveConnect, PollFailureEndsTheRun) {
  loopback::listener live(AF_INET);
  const std::string port = std::to_string(live.port());
  const std::string spec = "127.0.0.1:" + port;
  const run_result failed = program::run(stand_in_tool, {"-c", "-w", "1", spec, spec}, "",
                                         {"QUARN_TEST_POLL_FAILS=" + std::to_string(EINVAL)});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "quarn-resolve: " + spec + ": poll: " + std::strerror(EINVAL) + "\n");

  // A datagram connect needs no wait: its line comes first, in order.
  const run_result after =
      program::run(stand_in_tool, {"-c", "-w", "1", "udp/127.0.0.1:9", spec}, "stderr",
                   {"QUARN_TEST_POLL_FAILS=" + std::to_string(EINVAL)});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.out, "ipv4 127.0.0.1 9 dgram udp\nquarn-resolve: " + spec +
                           ": poll: " + std::strerror(EINVAL) + "\n");

  const run_result interrupted =
      program::run(stand_in_tool, {"-c", "-w", "1", spec}, "",
                   {"QUARN_TEST_POLL_FAILS=" + std::to_string(EINTR) + ":3"});
  EXPECT_EQ(interrupted.status, 0) << interrupted.err;
  EXPECT_EQ(interrupted.out, "ipv4 127.0.0.1 " + port + " stream tcp\n");
}

// A lookup that runs out of time is a temporary failure of the resolver's
// (exit 75), not a connection timeout; -v shows it given up.
TEST(QuarnResolveConnect, LookupOutOfTimeIsTemporary) {
  const run_result r = program::run(stand_in_tool, {"-c", "-v", "-w", "0.2", "never-answers"});
  EXPECT_EQ(r.status, 75) << r.err;
  EXPECT_NE(r.err.find("* lookup never-answers ipv6: given up after "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("* lookup never-answers ipv4: given up after "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::string("never-answers: ") + gai_strerror(EAI_AGAIN)), std::string::npos)
      << r.err;
}

// A stdout error that a flush in the middle of the run sees, long before
// the last one: still no success.
TEST(QuarnResolveFailure, ErrorAtAMidRunFlushIsNoSuccess) {
  const std::vector<std::string> specs(500, "tcp/127.0.0.1:80");
  const run_result r = run_tool(specs, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quarn-resolve: stdout"), std::string::npos) << r.err;
}

// -s connects from the address given: the listener sees that peer.
TEST(QuarnResolveConnect, SourceAddressIsWhatTheListenerSees) {
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), length), 0);
  ASSERT_EQ(listen(listening, 4), 0);
  ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const run_result r = run_tool({"-c", "-s", "127.0.0.5", "127.0.0.1:" + port});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ipv4 127.0.0.1 " + port + " stream tcp\n");
  sockaddr_in peer{};
  length = sizeof peer;
  const int accepted = accept4(listening, reinterpret_cast<sockaddr *>(&peer), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(accepted, 0);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.5");
  close(accepted);
  close(listening);

  // Only addresses of the source's family are tried.
  const run_result six =
      run_tool({"-c", "-s", "127.0.0.5", "ipv6-loopback:" + port}, "", stand_in_tool);
  EXPECT_EQ(six.status, 2);
  EXPECT_EQ(six.err,
            "quarn-resolve: ipv6-loopback:" + port + ": " + gai_strerror(EAI_NONAME) + "\n");
}

// The same family twice is no conflict.
TEST(QuarnResolveConnect, FamilyGivenTwiceIsFine) {
  loopback::listener live(AF_INET);
  const std::string port = std::to_string(live.port());
  const run_result r = run_tool({"-c", "-4", "--ipv4", "-4", "127.0.0.1:" + port});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ipv4 127.0.0.1 " + port + " stream tcp\n");
}

// -4 and -6 keep to one family.
TEST(QuarnResolveConnect, OneFamilyOnly) {
  if (!loopback::ipv6_available()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  loopback::listener live(AF_INET6);
  const std::string spec = "ipv6-loopback:" + std::to_string(live.port());
  EXPECT_EQ(run_tool({"-c", "-6", spec}, "", stand_in_tool).status, 0);
  const run_result four = run_tool({"-c", "--ipv4", spec}, "", stand_in_tool);
  EXPECT_EQ(four.status, 2);
  EXPECT_EQ(four.out, "");
}

TEST(QuarnResolveConnect, FailuresSayWhy) {
  const std::string refusing = "127.0.0.1:" + std::to_string(loopback::refusing_port(AF_INET));
  loopback::listener dead(AF_INET, loopback::listener::kind::silent);
  const std::string silent = "127.0.0.1:" + std::to_string(dead.port());

  const run_result r = run_tool({"-c", refusing, "--timeout=0.2", silent});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quarn-resolve: " + refusing + ": " + std::strerror(ECONNREFUSED) +
                       "\nquarn-resolve: " + silent + ": " + std::strerror(ETIMEDOUT) + "\n");
}

// A usage error says in one line what was wrong, then where to read more.
struct usage_case {
  const char *name;
  std::vector<std::string> args;
  std::string what;
};

void PrintTo(const usage_case &c, std::ostream *os) { *os << c.name; }

const usage_case usage_cases[] = {
    {"no_spec", {}, "no host specification given"},
    {"no_spec_after_options", {"-p", "80"}, "no host specification given"},
    {"bad_type",
     {"-t", "seqpacket", "x"},
     "invalid socket type 'seqpacket' (any, stream or dgram)"},
    {"type_without_value", {"-t"}, "option '-t' needs a value"},
    {"port_too_large", {"-p", "65536", "x"}, "invalid port '65536' (decimal 0-65535)"},
    {"port_negative", {"-p", "-1", "x"}, "invalid port '-1' (decimal 0-65535)"},
    {"port_trailing_text", {"-p", "80x", "x"}, "invalid port '80x' (decimal 0-65535)"},
    {"port_empty", {"-p", "", "x"}, "invalid port '' (decimal 0-65535)"},
    {"port_hex", {"-p", "0x50", "x"}, "invalid port '0x50' (decimal 0-65535)"},
    {"unknown_short", {"-x", "127.0.0.1"}, "unknown option '-x'"},
    {"unknown_long", {"--frobnicate", "127.0.0.1"}, "unknown option '--frobnicate'"},
    {"unknown_escaped", {"--\x1b[31m", "x"}, "unknown option '--\\e[31m'"},
    {"timeout_without_value", {"-c", "--timeout"}, "option '--timeout' needs a value"},
    {"timeout_words",
     {"-w", "soon", "x"},
     "invalid time limit 'soon' (seconds, such as 5 or 0.25)"},
    {"timeout_four_decimals",
     {"-w", "0.0001", "x"},
     "invalid time limit '0.0001' (seconds, such as 5 or 0.25)"},
    {"timeout_too_long",
     {"-w", "2147484", "x"},
     "invalid time limit '2147484' (seconds, such as 5 or 0.25)"},
    {"timeout_point_only", {"-w", ".", "x"}, "invalid time limit '.' (seconds, such as 5 or 0.25)"},
    {"timeout_two_points",
     {"-c", "-w", "1.2.3", "x"},
     "invalid time limit '1.2.3' (seconds, such as 5 or 0.25)"},
    {"flag_with_argument", {"--connect=yes", "x"}, "option '--connect' doesn't allow an argument"},
    {"abbreviated_flag_with_argument",
     {"--conn=yes", "x"},
     "option '--connect' doesn't allow an argument"},
    {"help_with_argument", {"--help=x"}, "option '--help' doesn't allow an argument"},
    {"cluster_names_its_option", {"-cw"}, "option '-w' needs a value"},
    {"cluster_unknown", {"-cx", "y"}, "unknown option '-x'"},
    {"long_type_without_value", {"x", "--type"}, "option '--type' needs a value"},
    {"long_port_invalid", {"--port=0x50", "x"}, "invalid port '0x50' (decimal 0-65535)"},
    {"timeout_without_connect", {"-w", "1", "x"}, "option '-w' needs -c (--connect)"},
    {"verbose_without_connect", {"--verbose", "x"}, "option '-v' needs -c (--connect)"},
    {"family_without_connect", {"-6", "x"}, "option '-6' needs -c (--connect)"},
    {"first_connect_only_option_named",
     {"-4", "-v", "-w", "1", "x"},
     "option '-4' needs -c (--connect)"},
    {"both_families", {"-c", "-4", "--ipv6", "x"}, "options '-4' and '-6' cannot be used together"},
    {"source_family_conflict",
     {"-c", "-6", "-s", "127.0.0.5", "x"},
     "option '-s' gives an address of the other family than '-6'"},
    {"source_not_numeric",
     {"-c", "--source=relay\n", "x"},
     "invalid source address 'relay\\n' (a numeric IPv4 or IPv6 address)"},
    {"source_without_connect", {"-s", "127.0.0.1", "x"}, "option '-s' needs -c (--connect)"},
};

class QuarnResolveUsage : public ::testing::TestWithParam<usage_case> {};

TEST_P(QuarnResolveUsage, SaysWhatWasWrongAndExits64) {
  const usage_case &c = GetParam();
  const run_result r = run_tool(c.args);
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quarn-resolve: " + c.what + "\nTry 'quarn-resolve --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(Errors, QuarnResolveUsage, ::testing::ValuesIn(usage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(QuarnResolveHelp, PrintsUsageOnStdout) {
  for (const char *flag : {"-h", "--help"}) {
    const run_result r = run_tool({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out.rfind("usage: quarn-resolve ", 0), 0U) << flag;
    EXPECT_NE(r.out.find("decimal"), std::string::npos) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(QuarnResolveHelp, VersionAsGnuDescribes) {
  for (const char *flag : {"-V", "--version"}) {
    const run_result r = run_tool({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out.rfind("quarn-resolve (quarn) " QUARN_VERSION_STRING "\n", 0), 0U) << r.out;
    EXPECT_NE(r.out.find("\nCopyright (C) "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("License MIT"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << flag;
  }
}

}  // namespace
