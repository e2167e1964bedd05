#include "gateway/dns_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "net/fd.h"

extern char** environ;

namespace kelvo::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// What we keep of the hook's standard error: enough for its last line; a
// chatty or hostile hook cannot make us hold more.
constexpr size_t kErrorTail = 4096;
constexpr size_t kMaxErrorLine = 300;

// The last non-empty line of `text`, cut to kMaxErrorLine bytes, with
// control characters (a terminal's escapes among them) shown as '?'.
std::string lastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (auto nl = text.find_last_of("\r\n"); nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
  }
  std::string out(text.substr(0, kMaxErrorLine));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  if (text.size() > kMaxErrorLine) {
    out += "...";
  }
  return out;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    return std::to_string(d.count() / 1000) + "s";
  }
  return std::to_string(d.count()) + "ms";
}

// Spawn attributes: a process group of its own (so a timeout can take the
// hook's children along), no blocked signals, and default handling for those
// a server commonly ignores or catches, since ignored signals survive exec.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) {
      sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) {
  assert(!argv.empty() && "a command needs its path");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Error::make("start " + argv[0] + ": pipe: " + std::strerror(errno));
  }
  net::Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
  SpawnAttr attr;
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the command is a path, never looked up.
  if (int rc = posix_spawn(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
      rc != 0) {
    return Error::make("start " + argv[0] + ": " + std::strerror(rc));
  }
  writeEnd.close();
  // Readable once the child has ended, whoever holds its standard error.
  net::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  CommandOutcome out;
  std::string tail;
  const auto deadline = Clock::now() + timeout;
  bool pipeOpen = true, running = true;
  while (running) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      out.timedOut = true;
      break;
    }
    pollfd fds[2] = {{pipeOpen ? readEnd.get() : -1, POLLIN, 0},
                     {exited ? exited.get() : -1, POLLIN, 0}};
    // Without a pidfd (old kernels), look for the exit now and then.
    int wait = exited ? int(std::min<long long>(left, 60'000)) : int(std::min<long long>(left, 50));
    int n = ::poll(fds, 2, wait);
    if (n < 0 && errno != EINTR) {
      out.timedOut = true;  // cannot wait any more; treat as hung
      break;
    }
    if (pipeOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      ssize_t r = ::read(readEnd.get(), buf, sizeof buf);
      if (r > 0) {
        tail.append(buf, size_t(r));
        if (tail.size() > kErrorTail) {
          tail.erase(0, tail.size() - kErrorTail);
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipeOpen = false;
      }
    }
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      running = false;
      if (WIFEXITED(status)) {
        out.exitStatus = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
      }
    } else if (got < 0 && errno == ECHILD) {
      // Reaped by someone else (SIGCHLD ignored): ended, with its status lost.
      running = false;
    }
  }
  if (out.timedOut) {
    // The group is the one the child leads, so this reaches only what it started.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (pipeOpen) {
    // What the hook wrote just before it ended; not waiting for children of
    // it that keep the pipe open.
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t r;
    while ((r = ::read(readEnd.get(), buf, sizeof buf)) > 0) {
      tail.append(buf, size_t(r));
    }
    if (tail.size() > kErrorTail) {
      tail.erase(0, tail.size() - kErrorTail);
    }
  }
  out.lastErrorLine = lastLine(tail);
  return out;
}

Error DNSHook::Present(const std::string& domain, const std::string&, const std::string& keyAuth) {
  return run("present", domain, keyAuth);
}

Error DNSHook::CleanUp(const std::string& domain, const std::string&, const std::string& keyAuth) {
  return run("cleanup", domain, keyAuth);
}

Error DNSHook::run(const char* step, const std::string& domain, const std::string& keyAuth) const {
  auto record = certs::acme::DNS01RecordFor(domain, keyAuth);
  const std::string what = std::string("dns hook ") + step + " " + record.fqdn;
  auto outcome = RunCommand({command_, step, record.fqdn, record.value}, timeout_);
  if (!outcome.ok()) {
    return outcome.error().wrap(what);
  }
  std::string how;
  if (outcome->timedOut) {
    how = "no result within " + durationText(timeout_) + ", killed";
  } else if (outcome->signal != 0) {
    how = "killed by signal " + std::to_string(outcome->signal) + " (" +
          ::sigdescr_np(outcome->signal) + ")";
  } else if (outcome->exitStatus < 0) {
    how = "ended, its exit status unknown";
  } else if (outcome->exitStatus != 0) {
    how = "exit status " + std::to_string(outcome->exitStatus);
  } else {
    return Error();
  }
  if (!outcome->lastErrorLine.empty()) {
    how += ": " + outcome->lastErrorLine;
  }
  return Error::make(what + ": " + how);
}

}  // namespace kelvo::gateway
