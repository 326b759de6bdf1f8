// SPDX-License-Identifier: MIT
// fault_driver: every fallible call fails in turn. For each scenario and
// each function of the fault table, runs the scenario under
// libquarn_fault.so with the k-th call failing, k = 1, 2, ... until a run
// no longer reaches the k-th call, and checks every run:
//   - it ends within its time limit;
//   - no descriptor, allocation of quarn's or resolver list is left;
//   - a success hands back a usable socket or list;
//   - a failure reports the injected fault (EAI_MEMORY, the EAI_ status, or
//     EAI_SYSTEM with the injected errno), never ETIMEDOUT, never another
//     error, and an injected EINTR never ends a call;
//   - a resource error of socket() or getsockopt() never turns a connection
//     that would succeed into a failure;
//   - the tool exits with its own status and message.
// Prints how many faults it injected and how many problems it saw.
//   fault_driver FAULT_LIBRARY SCENARIO_PROGRAM TOOL [EMULATOR...]

#include "support/loopback.h"

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct fault {
  const char *function;
  int error;  // errno, or the EAI_ status for getaddrinfo; 0 for allocations
  const char *name;
};

const fault faults[] = {
    {"socket", EMFILE, "EMFILE"},
    {"connect", ENETUNREACH, "ENETUNREACH"},
    {"poll", ENOMEM, "ENOMEM"},
    {"poll", EINTR, "EINTR"},
    {"getsockopt", ENOBUFS, "ENOBUFS"},
    {"fcntl", EBADF, "EBADF"},
    {"eventfd", EMFILE, "EMFILE"},
    {"pipe2", EMFILE, "EMFILE"},
    {"pipe", EMFILE, "EMFILE"},
    {"pthread_create", EAGAIN, "EAGAIN"},
    {"pthread_attr_setstack", EINVAL, "EINVAL"},
    {"mmap", ENOMEM, "ENOMEM"},  // a worker's stack
    {"mprotect", ENOMEM, "ENOMEM"},
    {"malloc", 0, "NULL"},
    {"calloc", 0, "NULL"},
    {"realloc", 0, "NULL"},
    {"getaddrinfo", EAI_MEMORY, "EAI_MEMORY"},
    {"getaddrinfo", EAI_AGAIN, "EAI_AGAIN"},
};
const fault tool_write_faults[] = {{"write", EIO, "EIO"}, {"write", ENOSPC, "ENOSPC"}};

// Each scenario and what it comes to without a fault: success, but where
// a name is missing or the loop comes too late.
struct scenario_case {
  const char *name;
  int status;
  int error;
};

const scenario_case scenario_cases[] = {
    {"connect_numeric", 0, 0},
    {"connect_name", 0, 0},
    {"connect_missing", EAI_NONAME, 0},
    {"connector_numeric", 0, 0},
    {"connector_name", 0, 0},
    {"connector_missing", EAI_NONAME, 0},
    {"connector_list", 0, 0},
    {"connector_numeric_short", 0, 0},
    {"connector_name_short", 0, 0},
    {"connector_late_numeric", EAI_SYSTEM, ETIMEDOUT},
    {"connector_late_name", EAI_SYSTEM, ETIMEDOUT},
    {"cxx_connect_name_error_code", 0, 0},
    {"cxx_connect_name_throwing", 0, 0},
    {"cxx_connector_name", 0, 0},
    {"cxx_resolve_name_error_code", 0, 0},
    {"cxx_resolve_name_throwing", 0, 0},
    {"resolve_numeric", 0, 0},
};

constexpr int run_limit_seconds = 15;  // a run's own limits are 2 s
constexpr int max_k = 400;

struct run {
  bool finished = false;  // within run_limit_seconds
  int exit_status = -1;
  std::string out;
  std::string err;
  long calls = 0;
  long injected = 0;
  int allocations = -1;
  int lists = -1;
  int descriptors = -1;
};

// Close-on-exec: the other series' children must not inherit it.
std::string slurp(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[4096];
  for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) {
    close(fd);
  }
  return text;
}

std::atomic<int> run_number{0};

// Runs command with the fault environment; kills it past the limit.
run run_once(const std::vector<std::string> &command, const std::vector<std::string> &env) {
  const std::string base =
      "/tmp/quarn-fault." + std::to_string(getpid()) + "." + std::to_string(run_number++);
  const std::string out_path = base + ".out";
  const std::string err_path = base + ".err";
  const std::string report_path = base + ".report";
  std::vector<std::string> entries(env);
  entries.push_back("QUARN_FAULT_REPORT=" + report_path);
  std::vector<char *> envp;
  for (std::string &e : entries) {
    envp.push_back(e.data());
  }
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QUARN_", 6) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
      envp.push_back(*e);
    }
  }
  envp.push_back(nullptr);
  std::vector<std::string> args(command);
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  run r;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    r.err = "could not start " + args[0];
    return r;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(run_limit_seconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.err = slurp(err_path);
      std::remove(out_path.c_str());
      std::remove(err_path.c_str());
      std::remove(report_path.c_str());
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.finished = true;
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::istringstream report(slurp(report_path));
  std::string word;
  while (report >> word) {
    if (word == "calls")
      report >> r.calls;
    else if (word == "injected")
      report >> r.injected;
    else if (word == "allocations")
      report >> r.allocations;
    else if (word == "lists")
      report >> r.lists;
    else if (word == "descriptors")
      report >> r.descriptors;
  }
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  std::remove(report_path.c_str());
  return r;
}

struct outcome {
  int status = 1;
  int error = 0;
  int usable = 0;
  int descriptors = -1;
  int allocations = -1;
  int lists = -1;
  bool read = false;
};

outcome read_outcome(const std::string &out) {
  outcome o;
  const char *line = std::strstr(out.c_str(), "outcome ");
  const char *leaks = std::strstr(out.c_str(), "leaks ");
  o.read = line != nullptr && leaks != nullptr &&
           std::sscanf(line, "outcome %d %d %d", &o.status, &o.error, &o.usable) == 3 &&
           std::sscanf(leaks, "leaks %d %d %d", &o.descriptors, &o.allocations, &o.lists) == 3;
  return o;
}

std::string describe(int status, int error) {
  if (status == 0) {
    return "success";
  }
  if (status == EAI_SYSTEM) {
    return std::string("EAI_SYSTEM ") + std::strerror(error);
  }
  return gai_strerror(status);
}

// Faults a call must get over: the resource is free again a moment later.
bool is_resource_fault(const fault &f) {
  return (std::strcmp(f.function, "socket") == 0 && f.error == EMFILE) ||
         (std::strcmp(f.function, "getsockopt") == 0 && f.error == ENOBUFS) ||
         ((std::strcmp(f.function, "eventfd") == 0 || std::strcmp(f.function, "pipe2") == 0 ||
           std::strcmp(f.function, "pipe") == 0) &&
          f.error == EMFILE);
}

bool is_allocation_fault(const fault &f) {
  return std::strcmp(f.function, "malloc") == 0 || std::strcmp(f.function, "calloc") == 0 ||
         std::strcmp(f.function, "realloc") == 0 || std::strcmp(f.function, "mmap") == 0 ||
         std::strcmp(f.function, "mprotect") == 0;
}

// The status a failure must report for f.
bool reports(const fault &f, int status, int error) {
  if (is_allocation_fault(f)) {
    return status == EAI_MEMORY;
  }
  if (std::strcmp(f.function, "getaddrinfo") == 0) {
    return status == f.error;
  }
  return status == EAI_SYSTEM && error == f.error;
}

// A name (its first address is silent): with the one accepting attempt knocked out for good
// by a connect() error, or an fcntl() one where sockets are made non-blocking by it, the race
// rightly ends at the time limit.
bool timeout_is_right(const std::string &scenario, const fault &f, int status, int error) {
  return status == EAI_SYSTEM && error == ETIMEDOUT && scenario.find("name") != std::string::npos &&
         (std::strcmp(f.function, "connect") == 0 || std::strcmp(f.function, "fcntl") == 0);
}

struct tally {
  std::mutex lock;
  long runs = 0;
  long injected = 0;
  std::vector<std::string> problems;
  void problem(const std::string &what) {
    std::lock_guard<std::mutex> hold(lock);
    problems.push_back(what);
    std::printf("PROBLEM %s\n", what.c_str());
    std::fflush(stdout);
  }
};

// Counts a run; false when it did not end in time (a problem of its own).
bool counted(tally &t, const run &r, const std::string &what) {
  {
    std::lock_guard<std::mutex> hold(t.lock);
    ++t.runs;
    t.injected += r.injected;
  }
  if (!r.finished) {
    t.problem(what + ": did not end within " + std::to_string(run_limit_seconds) + " s");
  }
  return r.finished;
}

void check_left(tally &t, const std::string &what, int descriptors, int allocations, int lists) {
  if (descriptors != 0 || allocations != 0 || lists != 0) {
    t.problem(what + ": left " + std::to_string(descriptors) + " descriptors, " +
              std::to_string(allocations) + " allocations, " + std::to_string(lists) +
              " resolver lists");
  }
}

std::vector<std::string> fault_env(const std::string &library, const std::string &hosts,
                                   const fault &f, int k) {
  return {"LD_PRELOAD=" + library,
          "QEMU_SET_ENV=LD_PRELOAD=" + library,
          "QUARN_TEST_HOSTS=" + hosts,
          std::string("QUARN_FAULT_CALL=") + f.function,
          "QUARN_FAULT_NTH=" + std::to_string(k),
          "QUARN_FAULT_ERROR=" + std::to_string(f.error)};
}

// Runs one scenario with k = 1, 2, ... for fault f.
void scenario_series(tally &t, const std::vector<std::string> &prefix, const std::string &library,
                     const std::string &hosts, const std::string &scenario, int port,
                     const outcome &baseline, const fault &f) {
  std::vector<std::string> command(prefix);
  command.push_back(scenario);
  command.push_back(std::to_string(port));
  for (int k = 1; k <= max_k; ++k) {
    const run r = run_once(command, fault_env(library, hosts, f, k));
    const std::string what = scenario + " " + f.function + "#" + std::to_string(k) + " " + f.name;
    if (!counted(t, r, what)) {
      return;
    }
    const outcome o = read_outcome(r.out);
    if (!o.read || r.exit_status != 0) {
      t.problem(what + ": the scenario died (exit " + std::to_string(r.exit_status) +
                "): " + r.err.substr(0, 300));
      return;
    }
    check_left(t, what, o.descriptors, o.allocations, o.lists);
    if (r.injected == 0) {
      return;  // the run no longer reaches the k-th call
    }
    const std::string got = describe(o.status, o.error);
    if (o.status == 0) {
      if (o.usable == 0) {
        t.problem(what + ": success with nothing usable in hand");
      } else if (baseline.status != 0) {
        t.problem(what + ": success where the call fails without the fault");
      }
      continue;
    }
    if (f.error == EINTR) {
      if (o.status != baseline.status || o.error != baseline.error) {
        t.problem(what + ": an EINTR ended the call: " + got);
      }
      continue;
    }
    if (is_resource_fault(f) && baseline.status == 0) {
      t.problem(what + ": one resource error turned a connection into a failure: " + got);
      continue;
    }
    if (o.status == baseline.status && o.error == baseline.error) {
      continue;  // the call fails anyway, for its own reason
    }
    if (!reports(f, o.status, o.error) && !timeout_is_right(scenario, f, o.status, o.error)) {
      t.problem(what + ": reported " + got + ", not the injected fault");
    }
  }
  t.problem(scenario + " " + f.function + ": still reaching call " + std::to_string(max_k));
}

// The tool: listing several specifications, and -c.
struct tool_case {
  const char *name;
  std::vector<std::string> args;
};

void tool_series(tally &t, const std::vector<std::string> &tool, const std::string &library,
                 const std::string &hosts, const tool_case &c, const fault &f) {
  std::vector<std::string> command(tool);
  command.insert(command.end(), c.args.begin(), c.args.end());
  for (int k = 1; k <= max_k; ++k) {
    const run r = run_once(command, fault_env(library, hosts, f, k));
    const std::string what = std::string("quarn-resolve ") + c.name + " " + f.function + "#" +
                             std::to_string(k) + " " + f.name;
    if (!counted(t, r, what)) {
      return;
    }
    check_left(t, what + " (at exit)", r.descriptors, r.allocations, r.lists);
    if (r.injected == 0) {
      if (r.exit_status != 0) {
        t.problem(what + ": fails without a fault: " + r.err);
      }
      return;
    }
    const auto said = [&r](const std::string &text) {
      return r.err.find(text) != std::string::npos;
    };
    bool right = false;
    if (std::strcmp(f.function, "write") == 0) {
      right = r.exit_status == 1 &&
              said(std::string("quarn-resolve: stdout: ") + std::strerror(f.error));
    } else if (r.exit_status == 0) {
      right = true;  // the fault was recovered from
    } else if (f.error == EINTR) {
      right = false;
    } else if (std::strcmp(f.function, "getaddrinfo") == 0) {
      right = r.exit_status == (f.error == EAI_AGAIN ? 75 : 2) && said(gai_strerror(f.error));
    } else if (is_allocation_fault(f)) {
      right = r.exit_status == 2 && said(gai_strerror(EAI_MEMORY));
    } else if (is_resource_fault(f)) {
      right = false;
    } else {
      right =
          r.exit_status == 2 &&
          (said(std::strerror(f.error)) ||
           (timeout_is_right("name", f, EAI_SYSTEM, ETIMEDOUT) && said(std::strerror(ETIMEDOUT))));
    }
    if (!right) {
      t.problem(what + ": exit " + std::to_string(r.exit_status) + ", said: " + r.err);
    }
  }
  t.problem(std::string("quarn-resolve ") + c.name + " " + f.function + ": still reaching call " +
            std::to_string(max_k));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fault_driver FAULT_LIBRARY SCENARIO_PROGRAM TOOL [EMULATOR...]\n");
    return 64;
  }
  // The runs' descriptor counts start from 0, 1 and 2 alone: nothing the
  // driver was given goes on to them.
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  const std::string library = argv[1];
  std::vector<std::string> emulator(argv + 4, argv + argc);
  std::vector<std::string> scenario_command(emulator);
  scenario_command.push_back(argv[2]);
  std::vector<std::string> tool(emulator);
  tool.push_back(argv[3]);

  const loopback::listener silent(AF_INET, loopback::listener::kind::silent);
  const loopback::listener live(AF_INET, loopback::listener::kind::draining);
  const std::string hosts = "relay=127.0.0.1@" + std::to_string(silent.port()) + ",127.0.0.1@" +
                            std::to_string(live.port()) + ";live=127.0.0.1@" +
                            std::to_string(live.port());
  tally t;

  // What each scenario does with no fault, leaving nothing behind.
  std::vector<outcome> baselines;
  for (const scenario_case &scenario : scenario_cases) {
    std::vector<std::string> command(scenario_command);
    command.push_back(scenario.name);
    command.push_back(std::to_string(live.port()));
    const run r = run_once(command, fault_env(library, hosts, fault{"none", 0, ""}, 0));
    const outcome o = read_outcome(r.out);
    if (!o.read || o.status != scenario.status || o.error != scenario.error ||
        (o.status == 0 && o.usable == 0)) {
      t.problem(std::string(scenario.name) + " without a fault: " + describe(o.status, o.error) +
                " " + r.err);
    }
    baselines.push_back(o);
  }

  // Two series at a time: the machine may have two cores only.
  struct job {
    std::size_t scenario;  // or tool case
    const fault *f;
    bool is_tool;
  };
  const tool_case tool_cases[] = {
      {"list", {"tcp/relay:80", "udp/127.0.0.1:53", "relay"}},
      {"connect", {"-c", "-w", "2", "tcp/relay:9"}},
      {"connect_short", {"-c", "-w", "0.1", "tcp/live:9"}},
  };
  std::vector<job> jobs;
  for (std::size_t s = 0; s < std::size(scenario_cases); ++s) {
    for (const fault &f : faults) {
      jobs.push_back({s, &f, false});
    }
  }
  for (std::size_t c = 0; c < std::size(tool_cases); ++c) {
    for (const fault &f : faults) {
      jobs.push_back({c, &f, true});
    }
    for (const fault &f : tool_write_faults) {
      jobs.push_back({c, &f, true});
    }
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) {
      const job &j = jobs[i];
      if (j.is_tool) {
        tool_series(t, tool, library, hosts, tool_cases[j.scenario], *j.f);
      } else {
        scenario_series(t, scenario_command, library, hosts, scenario_cases[j.scenario].name,
                        live.port(), baselines[j.scenario], *j.f);
      }
    }
  };
  std::thread helper(work);
  work();
  helper.join();

  std::printf("fault injection: %ld runs, %ld faults injected, %zu problems\n", t.runs, t.injected,
              t.problems.size());
  return t.problems.empty() ? 0 : 1;
}
