// quarn-resolve: print the addresses a host specification resolves to, one
// line each: family, address, port, socket type, protocol.

#include <quarn/hostspec.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr int exit_lookup_failed = 2;
constexpr int exit_usage = 64;  // EX_USAGE

constexpr char usage_text[] =
    "usage: quarn-resolve [-t any|stream|dgram] [-p PORT] HOSTSPEC...\n"
    "Resolve each host specification and print one line per address:\n"
    "family, address, port, socket type, protocol.\n"
    "  -t TYPE  socket type for specs without a prefix (default any)\n"
    "  -p PORT  default port, 0-65535 (default none)\n"
    "  -h, --help  show this help\n";

int usage_error() {
  (void)std::fputs(usage_text, stderr);
  return exit_usage;
}

// A full disk or closed pipe on stdout must not pass as success.
int finish_stdout(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::perror("quarn-resolve: stdout");
    return 1;
  }
  return status;
}

int print_help() {
  (void)std::fputs(usage_text, stdout);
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

void print_address(const addrinfo &ai) {
  char address[INET6_ADDRSTRLEN] = "?";
  const char *family = nullptr;
  unsigned port = 0;
  if (ai.ai_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(ai.ai_addr);
    family = "ipv4";
    inet_ntop(AF_INET, &sin->sin_addr, address, sizeof address);
    port = ntohs(sin->sin_port);
  } else if (ai.ai_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai.ai_addr);
    family = "ipv6";
    inet_ntop(AF_INET6, &sin6->sin6_addr, address, sizeof address);
    port = ntohs(sin6->sin6_port);
  }
  std::printf("%s %s %u %s %s\n", name_or_number(ai.ai_family, family).c_str(), address, port,
              name_or_number(ai.ai_socktype, socktype_name(ai.ai_socktype)).c_str(),
              name_or_number(ai.ai_protocol, protocol_name(ai.ai_protocol)).c_str());
}

}  // namespace

int main(int argc, char *argv[]) {
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  int socktype = 0;
  int port = 0;
  opterr = 0;  // the usage text says it all
  for (int opt; (opt = getopt_long(argc, argv, "t:p:h", long_options, nullptr)) != -1;) {
    switch (opt) {
      case 't':
        if (!parse_socktype(optarg, socktype)) {
          return usage_error();
        }
        break;
      case 'p':
        if (!parse_port(optarg, port)) {
          return usage_error();
        }
        break;
      case 'h': return print_help();
      default: return usage_error();
    }
  }
  if (optind == argc) {
    return usage_error();
  }

  int status = 0;
  for (int i = optind; i < argc; ++i) {
    std::error_code ec;
    const quarn::addrinfo_list list = quarn::resolve_hostspec(argv[i], port, socktype, ec);
    if (ec) {
      (void)std::fflush(stdout);  // keep stdout and stderr in spec order
      (void)std::fprintf(stderr, "quarn-resolve: %s: %s\n", argv[i], ec.message().c_str());
      status = exit_lookup_failed;
      continue;
    }
    for (const addrinfo &ai : list) {
      print_address(ai);
    }
  }
  return finish_stdout(status);
}
