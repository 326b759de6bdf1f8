// SPDX-License-Identifier: MIT
// quarn-resolve: print the addresses a host specification resolves to, one
// line each: family, address, port, socket type, protocol. With --connect,
// connect instead (a connector in a poll loop) and print the one address
// that answered; with --verbose, each lookup and attempt on stderr as it
// ends; with --source, from that local address (bound by the connector's
// socket hook).

#include <quarn/connect.hpp>
#include <quarn/hostspec.hpp>

#include "hostspec_request.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int exit_tool_failed = 1;  // stdout could not be written, or a wait failed
constexpr int exit_failed = 2;
constexpr int exit_usage = 64;      // EX_USAGE
constexpr int exit_temporary = 75;  // EX_TEMPFAIL: EAI_AGAIN, worth trying again

constexpr char program[] = "quarn-resolve";

constexpr char usage_text[] =
    "usage: quarn-resolve [-c [-v] [-4|-6] [-s ADDRESS] [-w SECONDS]] [-t any|stream|dgram]\n"
    "                     [-p PORT] HOSTSPEC...\n"
    "Resolve each host specification and print one line per address:\n"
    "family, address, port, socket type, protocol.\n"
    "  -c, --connect          connect instead; print the address that answered\n"
    "  -v, --verbose          with -c: each lookup and attempt on stderr as it\n"
    "                         ends\n"
    "  -4, --ipv4, -6, --ipv6 with -c: connect over that family only\n"
    "  -s, --source=ADDRESS   with -c: connect from this numeric local address\n"
    "                         (only addresses of its family are tried)\n"
    "  -w, --timeout=SECONDS  with -c: time limit of each connection, lookup\n"
    "                         included, such as 5 or 0.25 (default and 0: none)\n"
    "  -t, --type=TYPE  socket type for specs without a prefix\n"
    "                   (default any; with -c, stream)\n"
    "  -p, --port=PORT  default port, decimal 0-65535 (default none)\n"
    "  -h, --help     show this help\n"
    "  -V, --version  show the version\n"
    "Exit status: 0 all done, 2 a spec failed, 75 only temporary failures,\n"
    "64 usage error, 1 output error or failed wait.\n";

constexpr char version_text[] =
    "quarn-resolve (quarn) " QUARN_VERSION_STRING
    "\n"
    "Copyright (C) 2026 the quarn authors\n"
    "License MIT: <https://opensource.org/license/mit>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Text from the command line, made safe to echo: printable ASCII stays,
// backslash and every other byte become C escapes, so no control character
// reaches the terminal and no echo can look like a line of output.
std::string escaped(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\x1b': out += "\\e"; break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          out += static_cast<char>(byte);
        } else {
          char hex[5];
          (void)std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        }
    }
  }
  return out;
}

// One line on what was wrong, then where to read more (GNU style).
int usage_error(const std::string &what) {
  (void)std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, what.c_str(), program);
  return exit_usage;
}

// The first error met writing stdout, for the message at the end: glibc's
// stdio drops what it held when a write fails, so a later flush with
// nothing new succeeds and only ferror() still tells of the error.
int stdout_error = 0;

// Notes the errno of a stdio call on stdout that failed.
void note_stdout(bool failed) {
  if (failed && stdout_error == 0) {
    stdout_error = errno;
  }
}

void flush_stdout() { note_stdout(std::fflush(stdout) != 0); }

// A full disk or closed pipe on stdout must not pass as success, whenever
// the write failed.
int finish_stdout(int status) {
  flush_stdout();
  if (std::ferror(stdout) == 0) {
    return status;
  }
  (void)std::fprintf(stderr, "%s: stdout: %s\n", program,
                     stdout_error != 0 ? std::strerror(stdout_error) : "write error");
  return exit_tool_failed;
}

int print_text(const char *text) {
  note_stdout(std::fputs(text, stdout) == EOF);
  return finish_stdout(0);
}

bool parse_socktype(const char *text, int &socktype) {
  if (std::strcmp(text, "any") == 0) {
    socktype = 0;
  } else if (std::strcmp(text, "stream") == 0) {
    socktype = SOCK_STREAM;
  } else if (std::strcmp(text, "dgram") == 0) {
    socktype = SOCK_DGRAM;
  } else {
    return false;
  }
  return true;
}

// Plain decimal, unlike a port in a spec (which reads 0x and 0 prefixes).
bool parse_port(const char *text, int &port) {
  const char *end = text + std::strlen(text);
  unsigned value = 0;
  const auto result = std::from_chars(text, end, value);
  if (result.ec != std::errc() || result.ptr != end || value > 65535) {
    return false;
  }
  port = static_cast<int>(value);
  return true;
}

// Seconds as nc and curl take them: "5", "0.25", ".5", with at most three
// decimals (milliseconds); 0 sets no limit.
bool parse_seconds(const char *text, std::chrono::milliseconds &timeout) {
  long long ms = 0;
  int places = -1;  // digits after the point; -1: no point yet
  bool digits = false;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '.' && places < 0) {
      places = 0;
      continue;
    }
    if (*p < '0' || *p > '9' || places == 3) {
      return false;
    }
    ms = ms * 10 + (*p - '0');
    digits = true;
    places += places >= 0 ? 1 : 0;
    if (ms > INT_MAX) {
      return false;
    }
  }
  for (int i = places < 0 ? 0 : places; i < 3; ++i) {
    ms *= 10;
  }
  if (!digits || ms > INT_MAX) {
    return false;
  }
  timeout = std::chrono::milliseconds(ms);
  return true;
}

std::string name_or_number(int value, const char *name) {
  return name != nullptr ? name : std::to_string(value);
}

const char *socktype_name(int socktype) {
  switch (socktype) {
    case SOCK_STREAM: return "stream";
    case SOCK_DGRAM: return "dgram";
    case SOCK_RAW: return "raw";
    default: return nullptr;
  }
}

const char *protocol_name(int protocol) {
  switch (protocol) {
    case IPPROTO_TCP: return "tcp";
    case IPPROTO_UDP: return "udp";
    default: return nullptr;
  }
}

void print_address(const sockaddr *address, int socktype, int protocol) {
  char text[INET6_ADDRSTRLEN] = "?";
  const char *family = nullptr;
  unsigned port = 0;
  if (address->sa_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(address);
    family = "ipv4";
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    port = ntohs(sin->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(address);
    family = "ipv6";
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = ntohs(sin6->sin6_port);
  }
  note_stdout(std::printf("%s %s %u %s %s\n", name_or_number(address->sa_family, family).c_str(),
                          text, port, name_or_number(socktype, socktype_name(socktype)).c_str(),
                          name_or_number(protocol, protocol_name(protocol)).c_str()) < 0);
}

// Prints the peer of a connected socket in the same format as a lookup.
void print_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int socktype = 0;
  int protocol = 0;
  socklen_t option_length = sizeof socktype;
  (void)getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length);
  (void)getsockopt(fd, SOL_SOCKET, SO_TYPE, &socktype, &option_length);
  option_length = sizeof protocol;
  (void)getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &option_length);
  print_address(reinterpret_cast<const sockaddr *>(&peer), socktype, protocol);
}

struct settings {
  bool connect = false;
  bool verbose = false;
  int socktype = 0;
  int port = 0;
  int family = AF_UNSPEC;
  std::chrono::milliseconds timeout{0};
  const char *connect_only = nullptr;  // the first option given that needs -c
  sockaddr_storage source{};           // -s, port 0; ss_family AF_UNSPEC when not given
};

// Reads a numeric IPv4 or IPv6 address into s.source, port 0.
bool parse_source(const char *text, settings &s) {
  auto *v4 = reinterpret_cast<sockaddr_in *>(&s.source);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&s.source);
  s.source = sockaddr_storage{};
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return false;
  }
  return true;
}

// "* ipv4 127.0.0.1 80: Connection refused after 3 ms", as an attempt ends.
void print_attempt(const quarn_connect_attempt &a, bool race_over) {
  const char *what = a.error == 0             ? "connected"
                     : a.error == EINPROGRESS ? (race_over ? "given up" : nullptr)
                                              : std::strerror(a.error);
  if (what == nullptr) {
    return;
  }
  flush_stdout();
  std::string line = "* ";
  char text[INET6_ADDRSTRLEN] = "?";
  const auto *address = reinterpret_cast<const sockaddr *>(&a.address);
  if (address->sa_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(address);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    line += std::string("ipv4 ") + text + " " + std::to_string(ntohs(sin->sin_port));
  } else if (address->sa_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(address);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    line += std::string("ipv6 ") + text + " " + std::to_string(ntohs(sin6->sin6_port));
  } else {
    line += std::to_string(address->sa_family);
  }
  (void)std::fprintf(stderr, "%s: %s after %d ms\n", line.c_str(), what, a.ended_ms - a.started_ms);
}

// Prints the attempts that have ended since the last call.
void report_attempts(const quarn::connector &c, std::vector<bool> &printed, bool race_over) {
  const std::vector<quarn_connect_attempt> attempts = c.attempts();
  printed.resize(attempts.size());
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (!printed[i] && (attempts[i].error != EINPROGRESS || race_over)) {
      print_attempt(attempts[i], race_over);
      printed[i] = true;
    }
  }
}

// "* lookup relay ipv6: 2 addresses after 3 ms", or its error, as a lookup
// answers; "given up" for one the race ended first, after since_start_ms.
void print_lookup(const std::string &host, const quarn_connect_lookup &l, int since_start_ms) {
  std::string what;
  if (l.answered_ms < 0) {
    what = "given up";
  } else if (l.status == 0) {
    what = std::to_string(l.address_count) + (l.address_count == 1 ? " address" : " addresses");
  } else {
    what = l.status == EAI_SYSTEM ? std::strerror(l.error) : gai_strerror(l.status);
  }
  flush_stdout();
  (void)std::fprintf(stderr, "* lookup %s %s: %s after %d ms\n", host.c_str(),
                     l.family == AF_INET6 ? "ipv6" : "ipv4", what.c_str(),
                     l.answered_ms < 0 ? since_start_ms : l.answered_ms);
}

// Prints the lookups that have answered since the last call (all of them
// once the race is over).
void report_lookups(const quarn::connector &c, const std::string &host, std::vector<bool> &printed,
                    bool race_over, int since_start_ms) {
  const std::vector<quarn_connect_lookup> lookups = c.lookups();
  printed.resize(lookups.size());
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    if (!printed[i] && (lookups[i].answered_ms >= 0 || race_over)) {
      print_lookup(host, lookups[i], since_start_ms);
      printed[i] = true;
    }
  }
}

// The host a spec names, as printed in lookup lines.
std::string host_of(const char *spec, const settings &s) {
  quarn_internal::hostspec_request request;
  return quarn_internal::build_request(spec, s.socktype, s.port, quarn_internal::brackets::address,
                                       request) == 0
             ? escaped(request.host)
             : std::string();
}

// What became of one spec: its failure, if any, or a failure of the tool's
// own (a wait that poll refused), which ends the run.
struct outcome {
  std::error_code ec;
  const char *failed_call = nullptr;  // the tool's own call that failed, ec its errno
};

// Connects with a connector in a poll loop; prints the peer.
outcome connect_to(const char *spec, const settings &s) {
  std::error_code ec;
  quarn_connect_options options{};
  options.family = s.source.ss_family != AF_UNSPEC ? s.source.ss_family : s.family;
  quarn::connector c = quarn::connector::start(spec, s.port, s.socktype, s.timeout, ec, &options);
  if (ec) {
    return {ec};
  }
  if (s.source.ss_family != AF_UNSPEC) {
    const sockaddr_storage &source = s.source;
    const socklen_t length =
        source.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    c.set_socket_hook(
        [&source, length](int fd, const sockaddr *, socklen_t) {
          return bind(fd, reinterpret_cast<const sockaddr *>(&source), length) == 0 ? 0 : errno;
        },
        ec);
    if (ec) {
      return {ec};
    }
  }
  const std::string host = s.verbose ? host_of(spec, s) : std::string();
  const auto start = std::chrono::steady_clock::now();
  const auto since_start_ms = [start] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  };
  std::vector<pollfd> fds;
  std::vector<bool> printed;
  std::vector<bool> printed_lookups;
  while (c.process(fds)) {
    if (s.verbose) {
      report_lookups(c, host, printed_lookups, false, 0);
      report_attempts(c, printed, false);
    }
    const std::chrono::milliseconds wait = c.fds(fds);
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0) {
      if (errno != EINTR) {  // would fail again at once: no waiting left
        return {std::error_code(errno, std::system_category()), "poll"};
      }
      fds.clear();  // a signal: nothing happened, the deadline stays
    }
  }
  if (s.verbose) {
    report_lookups(c, host, printed_lookups, true, since_start_ms());
    report_attempts(c, printed, true);
  }
  const quarn::unique_fd fd = c.result(ec);
  if (!ec) {
    print_peer(fd.get());
  }
  return {ec};
}

// A port outside 0-65535 asks the resolver for another port or none: glibc
// refuses service text of 2^31 and above (EAI_SERVICE) and keeps the low 16
// bits of anything less.
void warn_if_port_wraps(const char *spec, const settings &s) {
  quarn_internal::hostspec_request request;
  if (quarn_internal::build_request(spec, s.socktype, s.port, quarn_internal::brackets::as_written,
                                    request) != 0 ||
      (request.port >= 0 && request.port <= 65535)) {
    return;
  }
  std::string glibc = "glibc refuses it";
  if (request.port > 0) {
    glibc = "glibc wraps it to " + std::to_string(request.port & 0xffff);
  }
  flush_stdout();
  (void)std::fprintf(stderr, "%s: warning: %s: port %s is outside 0-65535 (%s)\n", program,
                     escaped(spec).c_str(), request.service, glibc.c_str());
}

// Lists or connects to one spec.
outcome run(const char *spec, const settings &s) {
  if (s.connect) {
    return connect_to(spec, s);
  }
  warn_if_port_wraps(spec, s);
  std::error_code ec;
  const quarn::addrinfo_list list = quarn::resolve_hostspec(spec, s.port, s.socktype, ec);
  for (const addrinfo &ai : list) {
    print_address(ai.ai_addr, ai.ai_socktype, ai.ai_protocol);
  }
  return {ec};
}

const option long_options[] = {{"connect", no_argument, nullptr, 'c'},
                               {"verbose", no_argument, nullptr, 'v'},
                               {"ipv4", no_argument, nullptr, '4'},
                               {"ipv6", no_argument, nullptr, '6'},
                               {"timeout", required_argument, nullptr, 'w'},
                               {"type", required_argument, nullptr, 't'},
                               {"port", required_argument, nullptr, 'p'},
                               {"source", required_argument, nullptr, 's'},
                               {"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, 'V'},
                               {nullptr, 0, nullptr, 0}};

// The option getopt_long just refused, as the user wrote it: "--connect" for
// "--conn=yes", "-w" for the w of "-cw".
std::string refused_option(const char *element) {
  if (std::strncmp(element, "--", 2) == 0) {
    const std::string name(element + 2, std::strcspn(element + 2, "="));
    for (const option *o = long_options; o->name != nullptr; ++o) {
      if (o->val == optopt && std::strncmp(o->name, name.c_str(), name.size()) == 0) {
        return std::string("--") + o->name;
      }
    }
    if (optopt == 0) {
      return "--" + name;
    }
  }
  return std::string{'-', static_cast<char>(optopt)};
}

constexpr int keep_going = -1;

// Applies one option getopt_long returned: keep_going, or the exit status.
int take_option(int opt, char *argv[], settings &s) {
  switch (opt) {
    case 'c': s.connect = true; return keep_going;
    case 'v': s.verbose = true; return keep_going;
    case '4':
    case '6': {
      const int family = opt == '4' ? AF_INET : AF_INET6;
      if (s.family != AF_UNSPEC && s.family != family) {
        return usage_error("options '-4' and '-6' cannot be used together");
      }
      s.family = family;
      return keep_going;
    }
    case 's':
      return parse_source(optarg, s) ? keep_going
                                     : usage_error("invalid source address '" + escaped(optarg) +
                                                   "' (a numeric IPv4 or IPv6 address)");
    case 'w':
      return parse_seconds(optarg, s.timeout)
                 ? keep_going
                 : usage_error("invalid time limit '" + escaped(optarg) +
                               "' (seconds, such as 5 or 0.25)");
    case 't':
      return parse_socktype(optarg, s.socktype)
                 ? keep_going
                 : usage_error("invalid socket type '" + escaped(optarg) +
                               "' (any, stream or dgram)");
    case 'p':
      return parse_port(optarg, s.port)
                 ? keep_going
                 : usage_error("invalid port '" + escaped(optarg) + "' (decimal 0-65535)");
    case 'h': return print_text(usage_text);
    case 'V': return print_text(version_text);
    case ':':
      return usage_error("option '" + escaped(refused_option(argv[optind - 1]).c_str()) +
                         "' needs a value");
    default: {
      const std::string option = refused_option(argv[optind - 1]);
      if (option[1] == '-' && optopt != 0) {
        return usage_error("option '" + option + "' doesn't allow an argument");
      }
      return usage_error("unknown option '" + escaped(option.c_str()) + "'");
    }
  }
}

// The first option given that only means something with -c.
void note_connect_only(int opt, settings &s) {
  static const char *const names[] = {"-v", "-4", "-6", "-w", "-s"};
  const char *const letters = "v46ws";
  const char *at = std::strchr(letters, opt);
  if (opt != 0 && at != nullptr && s.connect_only == nullptr) {
    s.connect_only = names[at - letters];
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  settings s;
  opterr = 0;  // our own messages, which name the program and escape the option
  for (int opt; (opt = getopt_long(argc, argv, ":cv46w:s:t:p:hV", long_options, nullptr)) != -1;) {
    note_connect_only(opt, s);
    const int status = take_option(opt, argv, s);
    if (status != keep_going) {
      return status;
    }
  }
  if (optind == argc) {
    return usage_error("no host specification given");
  }
  if (s.connect_only != nullptr && !s.connect) {
    return usage_error(std::string("option '") + s.connect_only + "' needs -c (--connect)");
  }
  if (s.source.ss_family != AF_UNSPEC && s.family != AF_UNSPEC && s.source.ss_family != s.family) {
    return usage_error(std::string("option '-s' gives an address of the other family than '") +
                       (s.family == AF_INET ? "-4" : "-6") + "'");
  }

  bool failed = false;
  bool temporary = false;
  for (int i = optind; i < argc; ++i) {
    const outcome o = run(argv[i], s);
    if (o.failed_call != nullptr) {
      flush_stdout();
      (void)std::fprintf(stderr, "%s: %s: %s: %s\n", program, escaped(argv[i]).c_str(),
                         o.failed_call, o.ec.message().c_str());
      return finish_stdout(exit_tool_failed);
    }
    if (o.ec) {
      flush_stdout();  // keep stdout and stderr in spec order
      (void)std::fprintf(stderr, "%s: %s: %s\n", program, escaped(argv[i]).c_str(),
                         o.ec.message().c_str());
      (o.ec == quarn::resolver_errc::try_again ? temporary : failed) = true;
    }
  }
  return finish_stdout(failed ? exit_failed : temporary ? exit_temporary : 0);
}
