// Both public headers compile cleanly in every C++ standard from C++11 on.
#include <quarn/hostspec.h>
#include <quarn/hostspec.hpp>

int check_resolve() {
  std::error_code ec;
  const quarn::addrinfo_list list = quarn::resolve_hostspec("tcp/relay", 0, SOCK_STREAM, ec);
  int count = 0;
  for (const addrinfo &ai : list) {
    count += ai.ai_protocol == IPPROTO_TCP;
  }
  return ec ? -1 : count;
}
