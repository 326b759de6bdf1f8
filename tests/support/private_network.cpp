// SPDX-License-Identifier: MIT
#include "support/private_network.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    return fail(why,
                "neither root nor user namespaces: unshare(CLONE_NEWNET | CLONE_NEWNS), "
                "and with CLONE_NEWUSER too");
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

// The mount "/" lies in, seen from the machine's namespace before ours is
// made: in a chroot "/" is a directory of that mount, no mount point of its
// own, and the only way to make it private is a bind of it onto itself.
// That bind is safe only where the mount is shared with no other namespace:
// else it is copied into each of them at the chroot's path, and outlives
// ours. /proc/1/mountinfo lists the mount with its propagation ("shared:N");
// a chroot's own /proc/self/mountinfo leaves out every mount outside it.
struct root_mount {
  bool seen = false;    // its line was found
  bool shared = false;  // a mount event in it would reach another namespace
};

root_mount find_root_mount() {
  root_mount found;
#ifdef STATX_MNT_ID
  struct statx root {};
  if (statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &root) != 0 || (root.stx_mask & STATX_MNT_ID) == 0) {
    return found;
  }
  // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE ..."
  std::ifstream table("/proc/1/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    unsigned long long id = 0;
    if (!(words >> id) || id != root.stx_mnt_id) {
      continue;
    }
    found.seen = true;
    std::string parent, device, root_path, mount_point, options, word;
    words >> parent >> device >> root_path >> mount_point >> options;
    while (words >> word && word != "-") {
      found.shared = found.shared || word.rfind("shared:", 0) == 0;
    }
    break;
  }
#endif
  return found;
}

// Makes every mount of our namespace private, so that no mount of ours
// reaches another. Where "/" is no mount point, binds it onto itself first
// and enters the bind: "/.." crosses into a mount over the root, as "cd /.."
// does after `mount --bind / /`.
bool make_mounts_private(const root_mount &root, std::string &why) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return true;
  }
  if (errno != EINVAL) {
    return fail(why, "making / private");
  }
  const char *remedy =
      "; make / a mount point first, as .ci/trixie does: unshare -m --propagation private sh -c "
      "'mount --rbind ROOT ROOT && chroot ROOT ...'";
  if (!root.seen) {
    why = std::string("/ is no mount point (a chroot?), and /proc/1/mountinfo does not show ") +
          "whether the mount it lies in is shared with another namespace" + remedy;
    return false;
  }
  if (root.shared) {
    why = std::string("/ is no mount point (a chroot?), and the mount it lies in is shared: ") +
          "a bind of / would reach the machine's namespace" + remedy;
    return false;
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    return fail(why, "getcwd");
  }
  if (mount("/", "/", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail(why, "binding / onto itself");
  }
  if (chdir("/..") != 0 || chroot(".") != 0 || chdir(cwd) != 0) {
    return fail(why, "entering the bind of /");
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
         fail(why, "making the bind of / private");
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

// The files the resolver reads, as the namespace has them.
struct etc_file {
  const char *path;
  const char *text;
};
const etc_file etc_files[] = {
    {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
    {"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"},
    {"/etc/nsswitch.conf", "hosts: files dns\n"},
};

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

// Where one of the files is missing (a fresh debootstrap root has no
// /etc/hosts) or a dangling link, there is nothing to bind over: /etc gets an
// overlay whose upper layer is a tmpfs, and the files are written into it,
// never to the disk. The tmpfs is mounted on a temporary directory that is
// removed again: the overlay holds a mount of its own of it. It hides any
// mount under /etc, so it comes before every other.
bool write_in_memory(std::string &why) {
  char layers[] = "/tmp/quarn-etc-XXXXXX";
  if (mkdtemp(layers) == nullptr) {
    return fail(why, "mkdtemp");
  }
  const std::string upper = std::string(layers) + "/upper";
  const std::string work = std::string(layers) + "/work";
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  const bool mounted = mount("tmpfs", layers, "tmpfs", 0, "mode=0755") == 0 &&
                       mkdir(upper.c_str(), 0755) == 0 && mkdir(work.c_str(), 0755) == 0 &&
                       mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0;
  const int error = errno;
  umount2(layers, MNT_DETACH);
  rmdir(layers);
  errno = error;
  if (!mounted) {
    return fail(why, "an overlay over /etc in memory");
  }
  for (const etc_file &f : etc_files) {
    unlink(f.path);  // a link: gone from the overlay only
    if (!write_file(f.path, f.text)) {
      return fail(why, std::string("writing ") + f.path);
    }
  }
  return true;
}

bool cover_etc_files(std::string &why) {
  for (const etc_file &f : etc_files) {
    struct stat existing {};
    if (stat(f.path, &existing) != 0) {
      return write_in_memory(why);
    }
  }
  for (const etc_file &f : etc_files) {
    if (!cover(f.path, f.text, why)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool enter_private_network(std::string &why) {
  // Private mounts first: a bind mount must never reach the machine's namespace.
  const root_mount root = find_root_mount();
  return unshare_namespaces(why) && make_mounts_private(root, why) && bring_up_lo(why) &&
         cover_etc_files(why);
}
