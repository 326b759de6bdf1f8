// SPDX-License-Identifier: MIT
// A minute under load: 16 threads of blocking connects and one thread that
// keeps 2,000 connectors at a time, against loopback endpoints that accept,
// refuse or stay silent in turn, by name (through the lookup pool) and by
// number. After the first second and at the end the load pauses until
// nothing is in flight; descriptors must then be the same, and resident
// memory no larger than after the first second (plus a little for the
// allocator's own bookkeeping), and every result must be what its target
// gives. Prints the figures.
//   quarn_load_test [SECONDS]

#include <quarn/connect.h>

#include "support/loopback.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr int blocking_threads = 16;
constexpr int connectors_at_once = 2000;
constexpr int limit_ms = 200;  // a silent endpoint ends in a timeout
constexpr long rss_slack_kib = 2048;

enum class target_kind { accepting, refusing, silent };
struct target {
  std::string spec;
  target_kind kind;
};
std::vector<target> targets;  // by number and by name
int accepting_port = 0;

// Lets the load run, or holds it until nothing is in flight.
class gate {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    idle_.wait(lock, [this] { return busy_ == 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    open_.notify_all();
  }
  // Enters unless held (0) or stopping (-1): for a loop that must keep
  // turning while held.
  int try_enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return -1;
    }
    if (held_) {
      return 0;
    }
    ++busy_;
    return 1;
  }
  // Waits while held; false once stopping.
  bool enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_.wait(lock, [this] { return !held_ || stopping_; });
    if (stopping_) {
      return false;
    }
    ++busy_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) {
      idle_.notify_all();
    }
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    open_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  std::condition_variable idle_;
  bool held_ = false;
  bool stopping_ = false;
  int busy_ = 0;
};

gate load_gate;
std::atomic<long> blocking_calls{0};
std::atomic<long> blocking_connected{0};
std::atomic<long> connector_calls{0};
std::atomic<long> connector_connected{0};
std::atomic<long> wrong_results{0};

// Checks a result against its target: an accepting one connects to the
// right peer (or runs out of time under load), a refusing one is refused (or
// runs out of time), a silent one runs out of time; status 0 never comes
// without the socket. Closes the socket; true when it connected.
bool check_result(const target &t, int status, int error, int fd) {
  const bool timed_out = status == EAI_SYSTEM && error == ETIMEDOUT;
  bool right = false;
  switch (t.kind) {
    case target_kind::accepting:
      right = (status == 0 && loopback::peer_port(fd) == accepting_port) || timed_out;
      break;
    case target_kind::refusing:
      right = (status == EAI_SYSTEM && error == ECONNREFUSED) || timed_out;
      break;
    case target_kind::silent: right = timed_out; break;
  }
  if (!right && wrong_results++ < 5) {
    std::fprintf(stderr, "load: %s: status %d, errno %d, fd %d\n", t.spec.c_str(), status, error,
                 fd);
  }
  if (status == 0 && fd >= 0) {
    close(fd);
  }
  return status == 0;
}

void blocking_worker(int index) {
  for (std::size_t i = static_cast<std::size_t>(index); load_gate.enter(); ++i) {
    int fd = -1;
    const target &t = targets[i % targets.size()];
    const int status = quarn_connect_hostspec(t.spec.c_str(), 0, 0, limit_ms, &fd);
    if (check_result(t, status, errno, fd)) {
      ++blocking_connected;
    }
    ++blocking_calls;
    load_gate.leave();
  }
}

// One connector in flight: started when the gate lets it, freed at its end.
struct slot {
  quarn_connector *c = nullptr;
  const target *t = nullptr;
  std::size_t first = 0;  // its entries in the poll set
  int count = 0;
};

void finish(slot &s) {
  int fd = -1;
  const int status = quarn_connector_result(s.c, &fd);
  if (check_result(*s.t, status, errno, fd)) {
    ++connector_connected;
  }
  quarn_connector_free(s.c);
  s.c = nullptr;
  ++connector_calls;
  load_gate.leave();
}

void connector_worker() {
  std::vector<slot> slots(connectors_at_once);
  std::vector<pollfd> fds;
  std::size_t next_target = 0;
  bool stopping = false;
  for (;;) {
    bool any = false;
    for (slot &s : slots) {
      if (s.c == nullptr && !stopping) {
        const int entered = load_gate.try_enter();
        if (entered <= 0) {
          stopping = entered < 0;
          continue;
        }
        s.t = &targets[next_target++ % targets.size()];
        if (quarn_connector_start(&s.c, s.t->spec.c_str(), 0, 0, limit_ms, nullptr) != 0) {
          s.c = nullptr;
          load_gate.leave();
          continue;
        }
      }
      any = any || s.c != nullptr;
    }
    if (!any && stopping) {
      return;
    }
    // Process what the last poll saw, then collect the next set.
    for (slot &s : slots) {
      if (s.c != nullptr) {
        const pollfd *ready = s.count > 0 ? fds.data() + s.first : nullptr;
        if (quarn_connector_process(s.c, ready, s.count) == 0) {
          finish(s);
        }
      }
    }
    fds.clear();
    int timeout_ms = 50;  // also lets a held gate be seen
    for (slot &s : slots) {
      s.first = fds.size();
      s.count = 0;
      if (s.c == nullptr) {
        continue;
      }
      pollfd some[8];
      int wait = -1;
      const int n = quarn_connector_fds(s.c, some, 8, &wait);
      s.count = n < 8 ? n : 8;
      fds.insert(fds.end(), some, some + s.count);
      if (wait >= 0 && wait < timeout_ms) {
        timeout_ms = wait;
      }
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
      for (slot &s : slots) {
        s.count = 0;
      }
    }
  }
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max < 8192 ? limit.rlim_max : 8192;
  setrlimit(RLIMIT_NOFILE, &limit);

  const loopback::listener accepting(AF_INET, loopback::listener::kind::draining);
  const loopback::listener silent(AF_INET, loopback::listener::kind::silent);
  const int refusing = loopback::refusing_port(AF_INET);
  const std::string hosts = "accepting=127.0.0.1@" + std::to_string(accepting.port()) +
                            ";refusing=127.0.0.1@" + std::to_string(refusing) +
                            ";silent=127.0.0.1@" + std::to_string(silent.port());
  setenv("QUARN_TEST_HOSTS", hosts.c_str(), 1);
  accepting_port = accepting.port();
  const struct {
    const char *name;
    int port;
    target_kind kind;
  } kinds[] = {{"accepting", accepting.port(), target_kind::accepting},
               {"refusing", refusing, target_kind::refusing},
               {"silent", silent.port(), target_kind::silent}};
  for (const auto &k : kinds) {
    targets.push_back({"tcp/127.0.0.1:" + std::to_string(k.port), k.kind});
    targets.push_back({std::string("tcp/") + k.name + ":9", k.kind});
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < blocking_threads; ++i) {
    threads.emplace_back(blocking_worker, i);
  }
  threads.emplace_back(connector_worker);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  load_gate.hold();
  const int descriptors_first = loopback::open_descriptors();
  const long rss_first = resident_kib();
  load_gate.release();

  std::this_thread::sleep_for(std::chrono::seconds(seconds > 1 ? seconds - 1 : 0));
  load_gate.hold();
  const int descriptors_end = loopback::open_descriptors();
  const long rss_end = resident_kib();
  load_gate.stop();
  for (std::thread &t : threads) {
    t.join();
  }

  const bool ok = descriptors_end == descriptors_first && rss_end <= rss_first + rss_slack_kib &&
                  wrong_results == 0;
  std::printf(
      "load: %d s; blocking: %ld calls, %ld connected; connectors: %ld, %ld connected\n"
      "descriptors after 1 s: %d, at the end: %d\n"
      "resident after 1 s: %ld KiB, at the end: %ld KiB (at most %ld KiB more)\n"
      "results not what their target gives: %ld\n"
      "load: %s\n",
      seconds, blocking_calls.load(), blocking_connected.load(), connector_calls.load(),
      connector_connected.load(), descriptors_first, descriptors_end, rss_first, rss_end,
      rss_slack_kib, wrong_results.load(), ok ? "steady" : "NOT STEADY");
  return ok ? 0 : 1;
}
