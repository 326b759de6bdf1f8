// SPDX-License-Identifier: MIT
// A small DNS server of the tests' own, for the real resolver to ask inside
// a private network namespace (see private_network.h): UDP on 127.0.0.1:53,
// one thread, answers chosen by the name's second label from the end but one:
//   NAME.a.test      A 127.0.0.1, no AAAA (NOERROR, no data)
//   NAME.both.test   A 127.0.0.1 and AAAA ::1
//   NAME.late6.test  A 127.0.0.1 at once, AAAA ::1 100 ms later
//   NAME.slow.test   A 127.0.0.1 and AAAA ::1, 200 ms later
//   NAME.dead.test   never an answer
//   NAME.nx.test     NXDOMAIN
//   NAME.fail.test   SERVFAIL
// Every other name is NXDOMAIN. It counts the queries for each name and type.
#ifndef QUARN_TESTS_DNS_SERVER_H
#define QUARN_TESTS_DNS_SERVER_H

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>

class dns_server {
 public:
  enum { type_a = 1, type_aaaa = 28 };

  // delay_ms: added to every answer's own delay.
  explicit dns_server(int delay_ms = 0);
  dns_server(const dns_server &) = delete;
  dns_server &operator=(const dns_server &) = delete;
  ~dns_server();

  // Queries seen for name (as asked, lower case) of type.
  int queries(const std::string &name, int type) const;
  int total_queries() const;

 private:
  struct reply {
    std::chrono::steady_clock::time_point due;
    std::vector<unsigned char> bytes;
    sockaddr_in peer;
  };
  void serve();
  void receive(std::vector<reply> &due);

  int fd_ = -1;
  int delay_ms_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::map<std::pair<std::string, int>, int> counts_;
  std::thread thread_;
};

#endif
