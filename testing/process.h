// Running a program of ours as a child process, for tests of the command line.
//
//   auto r = testing::RunProcess({kelvoPath(), "tunnel"}, {}, 10s);
//   EXPECT_EQ(r.exitStatus, 1);
//   EXPECT_EQ(r.err, "Error: ...\n");
//
//   testing::Process agent({kelvoPath(), "tunnel", ...}, env);
//   agent.waitForStderr("connected to gateway", 10s);
//   agent.stop();  // SIGTERM to the child's PID, then waits
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when killed by a signal
  bool timedOut = false;
};

// Runs `argv` with `env` added to this process's environment, waits at most
// `timeout` (then kills it) and returns what it wrote and its exit status.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout);

// A child process whose output is collected while it runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Kills the child if it still runs, and waits for it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Standard error so far.
  std::string err() const;
  std::string out() const;
  // Waits until standard error holds `needle` `count` times; false at the deadline.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout,
                     size_t count = 1) const;
  // Waits for the child to exit by itself; false at the deadline.
  bool waitForExit(std::chrono::milliseconds timeout);
  // The exit status once it has exited (-1 when killed by a signal).
  int exitStatus() const;
  // Sends SIGTERM and waits; SIGKILL after a short grace period.
  void stop();

 private:
  void collect();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;      // guarded by mu_
  std::string err_;      // guarded by mu_
  bool exited_ = false;  // guarded by mu_
  int status_ = -1;      // guarded by mu_
  std::jthread reader_;
};

// The path of a program built in this build tree, e.g. BuiltProgram("src/cmd/agent/kelvo").
std::string BuiltProgram(const std::string& relative);

}  // namespace kelvo::testing
