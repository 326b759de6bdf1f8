// SPDX-License-Identifier: MIT
#include "support/private_network.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool fail(std::string &why, const std::string &what) {
  why = what + ": " + std::strerror(errno);
  return false;
}

bool write_file(const char *path, const char *text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  const auto size = static_cast<ssize_t>(std::strlen(text));
  const bool written = write(fd, text, static_cast<std::size_t>(size)) == size;
  return close(fd) == 0 && written;
}

// Without root, a user namespace of our own makes us root in it.
bool unshare_namespaces(std::string &why) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) {
    return true;
  }
  const int refused = errno;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
    errno = refused;
    return fail(why, "unshare(CLONE_NEWNET | CLONE_NEWNS), and with CLONE_NEWUSER too");
  }
  const std::string uid_map = "0 " + std::to_string(uid) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(gid) + " 1\n";
  if (!write_file("/proc/self/uid_map", uid_map.c_str()) ||
      !write_file("/proc/self/setgroups", "deny\n") ||
      !write_file("/proc/self/gid_map", gid_map.c_str())) {
    return fail(why, "mapping the user namespace");
  }
  return true;
}

bool bring_up_lo(std::string &why) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                   ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) {
    close(fd);
  }
  return up || fail(why, "bringing lo up");
}

// Writes text to a file of our own and bind-mounts it over target.
bool cover(const char *target, const char *text, std::string &why) {
  char path[] = "/tmp/quarn-dns-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    return fail(why, "mkstemp");
  }
  close(fd);
  const bool written = write_file(path, text);
  const bool mounted = written && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  const int error = errno;
  unlink(path);  // the mount keeps the file
  errno = error;
  return mounted || fail(why, std::string("bind-mounting over ") + target);
}

}  // namespace

bool enter_private_network(std::string &why) {
  // Private mounts first: a bind mount must never reach the machine's namespace.
  return unshare_namespaces(why) &&
         (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
          fail(why, "making / private")) &&
         bring_up_lo(why) &&
         cover("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", why) &&
         cover("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n", why) &&
         cover("/etc/nsswitch.conf", "hosts: files dns\n", why);
}
