// SPDX-License-Identifier: MIT
// Connects to a host specification from an Asio event loop: a
// posix::stream_descriptor wait for each descriptor the connector wants and
// one steady_timer for its timeout. The descriptors stay the connector's:
// each stream_descriptor is released, never closed.
#include <quarn/connect.hpp>

#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "example.h"

class connection {
 public:
  connection(asio::io_context &io, quarn::connector c) : io_(io), timer_(io), c_(std::move(c)) {}

  // Processes what happened, then waits for what the connector wants next.
  void step(const pollfd *ready, std::size_t n) {
    ++round_;  // what the last round waited for is of no interest now
    for (auto &d : waits_) {
      d->release();  // cancels its wait, whose handler sees an old round
    }
    waits_.clear();
    timer_.cancel();
    if (!c_.process(ready, n)) {
      return;  // nothing left to wait for: run() returns
    }
    const std::chrono::milliseconds timeout = c_.fds(fds_);
    for (const pollfd &p : fds_) {
      waits_.push_back(std::make_unique<asio::posix::stream_descriptor>(io_, p.fd));
      const auto what = p.events & POLLIN ? asio::posix::descriptor_base::wait_read
                                          : asio::posix::descriptor_base::wait_write;
      waits_.back()->async_wait(what, [this, p, round = round_](const asio::error_code &ec) {
        if (round == round_) {
          const pollfd got{p.fd, p.events, static_cast<short>(ec ? POLLERR : p.events)};
          step(&got, 1);
        }
      });
    }
    if (timeout.count() >= 0) {
      timer_.expires_after(timeout);
      timer_.async_wait([this, round = round_](const asio::error_code &ec) {
        if (!ec && round == round_) {
          step(nullptr, 0);
        }
      });
    }
  }

  quarn::connector &connector() { return c_; }

 private:
  asio::io_context &io_;
  asio::steady_timer timer_;
  quarn::connector c_;
  std::vector<pollfd> fds_;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> waits_;
  unsigned round_ = 0;
};

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOSTSPEC\n", argv[0]);
    return 64;
  }
  asio::io_context io;
  try {
    connection conn(io, quarn::connector::start(argv[1], 0, 0, std::chrono::seconds(5)));
    asio::post(io, [&conn] { conn.step(nullptr, 0); });
    io.run();
    const quarn::unique_fd fd = conn.connector().result();
    print_peer(fd.get());
  } catch (const std::system_error &e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.code().message().c_str());
    return 1;
  }
  return 0;
}
