/*
 * Moves the process into fresh network and mount namespaces, brings loopback up and overlays
 * /etc/hosts with a generated file. The test wrapper records the outcome in two function-local
 * statics, which the query functions read.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kelvo::testing {
namespace {

// Must run right after the failing call, before anything else can change errno.
Error sysError(const std::string& what) { return Error::make(what + ": " + std::strerror(errno)); }

Error loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return sysError("socket");
  }
  struct ifreq req {};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  Error err;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) < 0) {
    err = sysError("get loopback flags");
  } else {
    // The flags are read first and ORed in, so the interface's other flags stay as they were.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) < 0) {
      err = sysError("bring loopback up");
    }
  }
  ::close(fd);
  return err;
}

// Function-local statics are built on first use, so they work from main() regardless of static
// initialization order.
std::string& problem() {
  static std::string p = "the private network was not entered";
  return p;
}
bool& entered() {
  static bool e = false;
  return e;
}

}  // namespace

void EnterPrivateNetworkForTests(const std::vector<std::string>& hostNames) {
  Error err = EnterPrivateNetwork(hostNames);
  entered() = err.ok();
  // Empty on success; otherwise the reason, prefixed with the hint about root.
  problem() = err.ok() ? "" : "no private network namespace (needs root): " + err.text();
}

bool InPrivateNetwork() { return entered(); }
const std::string& PrivateNetworkProblem() { return problem(); }

Error EnterPrivateNetwork(const std::vector<std::string>& hostNames) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return sysError("unshare");
  }
  // Keep our bind mount out of the machine's mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return sysError("make mounts private");
  }
  if (Error err = loopbackUp(); !err.ok()) {
    return err;
  }
  char path[] = "/tmp/kelvo-hosts-XXXXXX";
  // mkstemp gives a unique name. The descriptor is closed and the file is rewritten through a
  // stream whose scope ends, flushing it, before the mount.
  int fd = ::mkstemp(path);
  if (fd < 0) {
    return sysError("create hosts file");
  }
  ::close(fd);
  {
    std::ofstream hosts(path);
    hosts << "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";
    for (const auto& name : hostNames) {
      hosts << "127.0.0.1 " << name << "\n";
    }
  }
  ::chmod(path, 0644);
  // mkstemp creates the file readable by its owner only; the chmod above lets other users'
  // processes read the mounted hosts file.
  Error err;
  if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    err = sysError("bind-mount hosts file");
  }
  // The mount keeps the file's contents reachable; the name is not needed.
  ::unlink(path);
  return err;
}

}  // namespace kelvo::testing
