/*
 * Spawns a child with stdout and stderr on pipes and stdin from /dev/null. A reader thread
 * collects both pipes into strings under mu_ and wakes waiters on cv_ at each chunk and at exit.
 * Waits and stop() rely on exited_, which the reader sets only after both pipes reach end of file
 * and the child is reaped. The destructor stops the child and joins the reader before closing the
 * read ends the reader polls.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kelvo::testing {

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of the child; dup2 onto descriptors 1 and 2 gives the
  // child copies without that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // Ours replace the inherited ones of the same name: the C library reads the first.
  std::vector<std::string> envStrings(env.begin(), env.end());
  // A variable counts as replaced when the names match up to and including '=', so HOME=/x
  // replaces HOME=/root but not HOMEDIR=/y.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view inherited(*e);
    bool replaced = false;
    for (const auto& mine : env) {
      size_t eq = mine.find('=');
      replaced =
          replaced || inherited.substr(0, eq + 1) == std::string_view(mine).substr(0, eq + 1);
    }
    if (!replaced) {
      envStrings.emplace_back(inherited);
    }
  }
  std::vector<char*> envp, args;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  // posix_spawn takes non-const char pointers, so the arguments are copied into strings it may
  // point into.
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) {
    args.push_back(s.data());
  }
  args.push_back(nullptr);
  if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed above, so the reader sees end of file once the child and
  // anything that inherited the pipes have exited.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (pid_ < 0) {
    std::lock_guard lock(mu_);
    // No reader runs in this case; marking exited_ lets waits and stop() return at once.
    exited_ = true;
    err_ = "spawn failed: " + argv[0];
    return;
  }
  reader_ = std::jthread([this] { collect(); });
}

Process::~Process() {
  stop();
  reader_ = {};
  ::close(outFd_);
  ::close(errFd_);
}

void Process::collect() {
  struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (auto& p : fds) {
      // poll ignores a negative fd, so a pipe at end of file stops being reported.
      if (p.fd < 0 || p.revents == 0) {
        continue;
      }
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        p.fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (p.fd == outFd_ ? out_ : err_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::lock_guard lock(mu_);
  exited_ = true;
  // Example: exit(3) gives 3, and death by SIGKILL gives -1.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  cv_.notify_all();
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Process::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool Process::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout,
                            size_t count) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t found = 0;
    // Counts non-overlapping matches: needle "ab" in "ab ab" counts 2.
    for (size_t pos = err_.find(needle); pos != std::string::npos;
         pos = err_.find(needle, pos + needle.size())) {
      ++found;
    }
    return found >= count;
  });
}

bool Process::waitForExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return exited_; });
}

int Process::exitStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Process::stop() {
  // A zero wait checks exited_ without blocking.
  if (pid_ < 0 || waitForExit(std::chrono::milliseconds(0))) {
    return;
  }
  ::kill(pid_, SIGTERM);
  if (!waitForExit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(30));
  }
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  Process p(argv, env);
  ProcessResult r;
  if (!p.waitForExit(timeout)) {
    r.timedOut = true;
    p.stop();
  }
  // Output after the exit is complete: the reader drains both pipes before reaping.
  r.out = p.out();
  r.err = p.err();
  r.exitStatus = p.exitStatus();
  return r;
}

std::string BuiltProgram(const std::string& relative) {
  const char* dir = std::getenv("KELVO_BUILD_DIR");
  // Example: with the variable unset, "src/x" gives "./src/x".
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

}  // namespace kelvo::testing
