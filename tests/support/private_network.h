// SPDX-License-Identifier: MIT
// A private network and mount namespace for the calling process, as
// `unshare -n -m` makes one: only lo, up, and /etc/resolv.conf, /etc/hosts
// and /etc/nsswitch.conf bind-mounted over with files that name only a DNS
// server on 127.0.0.1, with a short timeout and one attempt (where one of
// them is missing, written into an overlay of /etc in memory instead). No
// query can leave it, and no mount reaches another namespace: every mount is
// made private first. In a chroot, whose "/" is no mount point, that takes
// a bind of "/" onto itself, made only where the mount "/" lies in is not
// shared; elsewhere the reason says how to run it. Call it before the
// process starts any thread: it may chroot into that bind.
#ifndef QUARN_TESTS_PRIVATE_NETWORK_H
#define QUARN_TESTS_PRIVATE_NETWORK_H

#include <string>

// Enters the namespace; false with why it could not, for a skip message.
bool enter_private_network(std::string &why);

#endif
