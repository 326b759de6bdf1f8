// SPDX-License-Identifier: MIT
#include "support/dns_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Answers DNS queries over UDP on the loopback address from one background thread, with outcomes
// chosen by the queried name. The constructor binds the socket and starts serve, which sends the
// replies that have come due, polls for input and calls receive. That drains the socket, parses
// each question, counts it and queues a reply with its due time. The reply queue belongs to the
// server thread alone, while counts_ is shared with the query counters under lock_.
enum rcode : std::uint8_t { no_error = 0, server_failure = 2, name_error = 3 };

// read_question appends to name, so it needs a fresh question for each query.
struct question {
  std::string name;  // lower case, without the final dot
  int type = 0;
  std::size_t end = 0;  // of the question section in the query
};

// The first question of a query, or false when there is none to read.
bool read_question(const unsigned char *query, std::size_t size, question &q) {
  if (size < 12 || (query[4] << 8 | query[5]) == 0) {
    return false;
  }
  std::size_t at = 12;
  while (at < size && query[at] != 0) {
    const std::size_t length = query[at];
    // A length above 63 is no plain label, so compression pointers are refused. The second test
    // keeps the next length byte inside the datagram.
    if (length > 63 || at + 1 + length >= size) {
      return false;
    }
    if (!q.name.empty()) {
      q.name += '.';
    }
    for (std::size_t i = 0; i < length; ++i) {
      // Lower case makes counting and kind_of ignore the case asked, while answer still echoes the
      // original bytes.
      q.name += static_cast<char>(std::tolower(query[at + 1 + i]));
    }
    at += 1 + length;
  }
  if (at + 5 > size) {
    return false;
  }
  q.type = query[at + 1] << 8 | query[at + 2];
  // Skips the zero byte, type and class: for x.a.test the zero byte is at 21, the type at 22 and
  // end is 26.
  q.end = at + 5;
  return true;
}

// The kind of a name: its label before "test".
std::string kind_of(const std::string &name) {
  // x.both.test loses its suffix, leaving x.both, and yields both; both.test yields both too, and
  // test alone yields an empty kind.
  const std::string suffix = ".test";
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  const std::string rest = name.substr(0, name.size() - suffix.size());
  const std::size_t dot = rest.rfind('.');
  return dot == std::string::npos ? rest : rest.substr(dot + 1);
}

void put16(std::vector<unsigned char> &out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

// The answer to query, with code and, when given, one record of q's type.
std::vector<unsigned char> answer(const unsigned char *query, const question &q, rcode code,
                                  const void *data, std::size_t data_size) {
  // Copying the header and question keeps the ID the resolver matches on. Stopping at q.end drops
  // any additional records, so their counts are zeroed below.
  std::vector<unsigned char> out(query, query + q.end);
  out[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x79) | 0x04);  // QR, opcode, AA, RD
  out[3] = static_cast<unsigned char>(0x80 | code);                      // RA
  out[4] = 0;
  out[5] = 1;
  out[6] = 0;
  out[7] = data != nullptr ? 1 : 0;
  std::fill(out.begin() + 8, out.begin() + 12, 0);
  if (data != nullptr) {
    put16(out, 0xc00c);  // the question's name
    put16(out, static_cast<unsigned>(q.type));
    put16(out, 1);  // IN
    put16(out, 0);
    put16(out, 1);  // TTL 1 s
    put16(out, static_cast<unsigned>(data_size));
    const auto *bytes = static_cast<const unsigned char *>(data);
    out.insert(out.end(), bytes, bytes + data_size);
  }
  return out;
}

}  // namespace

dns_server::dns_server(int delay_ms) : delay_ms_(delay_ms) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Room for a burst of thousands of queries (c-ares sends every one at once),
  // past net.core.rmem_max where we may.
  const int room = 8 << 20;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    std::perror("dns_server: 127.0.0.1:53");
    std::abort();
  }
  thread_ = std::thread([this] { serve(); });
}

dns_server::~dns_server() {
  // The thread has to end before the descriptor closes, as serve uses it until then. Replies not
  // yet due are dropped.
  stop_ = true;
  thread_.join();
  close(fd_);
}

int dns_server::queries(const std::string &name, int type) const {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = counts_.find({name, type});
  return found == counts_.end() ? 0 : found->second;
}

int dns_server::total_queries() const {
  const std::lock_guard<std::mutex> hold(lock_);
  int total = 0;
  for (const auto &entry : counts_) {
    total += entry.second;
  }
  return total;
}

void dns_server::serve() {
  std::vector<reply> due;
  while (!stop_) {
    const auto now = steady::now();
    for (auto r = due.begin(); r != due.end();) {
      if (r->due <= now) {
        (void)sendto(fd_, r->bytes.data(), r->bytes.size(), 0,
                     reinterpret_cast<const sockaddr *>(&r->peer), sizeof r->peer);
        r = due.erase(r);
      } else {
        ++r;
      }
    }
    int wait_ms = 20;  // to see stop_
    for (const reply &r : due) {
      // The cast rounds down, so one is added: with 4.6 ms left the wait is 5 ms, not a poll that
      // returns too early.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.due - now).count();
      wait_ms = std::min(wait_ms, static_cast<int>(ms) + 1);
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) {
      receive(due);
    }
  }
}

// Reads every query waiting and queues its answer.
void dns_server::receive(std::vector<reply> &due) {
  unsigned char query[512];
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t size = recvfrom(fd_, query, sizeof query, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr *>(&peer), &peer_length);
    if (size < 0) {
      return;
    }
    question q;
    if (!read_question(query, static_cast<std::size_t>(size), q)) {
      continue;
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // Counted before the kind is looked at, so names that get no answer show up as well.
      ++counts_[{q.name, q.type}];
    }
    const std::string kind = kind_of(q.name);
    const in_addr ipv4{htonl(INADDR_LOOPBACK)};
    const in6_addr ipv6 = IN6ADDR_LOOPBACK_INIT;
    const bool a = q.type == type_a;
    const bool aaaa = q.type == type_aaaa;
    int after_ms = 0;
    std::vector<unsigned char> bytes;
    if (kind == "dead") {
      continue;
    }
    if (kind == "a" || kind == "both" || kind == "late6" || kind == "slow") {
      const bool has_aaaa = kind != "a";
      if (a) {
        bytes = answer(query, q, no_error, &ipv4, sizeof ipv4);
      } else if (aaaa && has_aaaa) {
        bytes = answer(query, q, no_error, &ipv6, sizeof ipv6);
      } else {
        // An empty success says the name exists without this type; a name error would deny the
        // name for every type.
        bytes = answer(query, q, no_error, nullptr, 0);
      }
      // For late6 with a delay_ms_ of 50, the A answer is due after 50 ms and the AAAA one after
      // 150 ms.
      after_ms = kind == "slow" ? 200 : kind == "late6" && aaaa ? 100 : 0;
    } else {
      // nx needs no case of its own: it ends here with every other unknown kind.
      bytes = answer(query, q, kind == "fail" ? server_failure : name_error, nullptr, 0);
    }
    due.push_back(reply{steady::now() + std::chrono::milliseconds(after_ms + delay_ms_),
                        std::move(bytes), peer});
  }
}
