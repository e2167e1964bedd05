// A logger whose lines are kept for tests to inspect.
//
//   LogCapture logs;                       // minimum level Debug, clock fixed
//   Dial(..., logs.logger());
//   EXPECT_TRUE(logs.waitFor("tunnel shut down", 5s));
//   EXPECT_THAT(logs.lines(), Contains(HasSubstr("\tWARN\t")));
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"

namespace kelvo::testing {

class LogCapture {
 public:
  explicit LogCapture(Level minLevel = Level::Debug,
                      Instant now = Instant::utc(SysNanos(std::chrono::seconds(1609840800))))
      : state_(std::make_shared<State>()), logger_(makeLogger(state_, now, minLevel)) {}

  const Logger& logger() const { return logger_; }

  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }

  // Every line joined, for substring checks.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) {
      out += l;
    }
    return out;
  }

  // Waits until some line contains `needle`; false at the deadline.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] {
      for (const auto& l : state_->lines) {
        if (l.find(needle) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }

  // How many lines contain `needle`.
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines()) {
      n += l.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };

  static Logger makeLogger(std::shared_ptr<State> state, Instant now, Level minLevel) {
    return Logger::create(
        [state](std::string_view line) {
          std::lock_guard lock(state->mu);
          state->lines.emplace_back(line);
          state->cv.notify_all();
        },
        [now] { return now; }, minLevel);
  }

  std::shared_ptr<State> state_;
  Logger logger_;
};

}  // namespace kelvo::testing
