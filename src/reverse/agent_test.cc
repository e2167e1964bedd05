/*
 * Exercises the reverse listener and its connection wrapper against a fake gateway whose dials
 * succeed, fail or block until cancelled, with the clock, random source and sleep swapped out
 * where timing matters. FakeGateway counts dials under its mutex, records one Probe per dial and
 * wakes waiters, so a test can block until the loop has dialled n times and then inspect what the
 * n-th connection saw. Tests synchronise on those dial counts, on captured log lines, or on their
 * own condition variables. The wrapper tests drive NewWrapperForTest directly, without a listener.
 */
#include "reverse/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"

namespace kelvo::reverse {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::kelvo::testing::LogCapture;
using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Upper bound on every wait in these tests, so a hung agent fails the test instead of stalling it.
constexpr auto kWait = 10s;

// What a test can see of a fake gateway connection once it is handed over.
struct Probe {
  // Atomic because a wrapper's close may run on a thread other than the test's. The Probe is
  // shared through a shared_ptr, so it stays readable after the connection itself has been
  // destroyed.
  std::atomic<int> closes{0};
  // Read by close without a lock, which is why it must not change once the connection is in use.
  Error closeErr;  // set before the connection is used
  // Guards `written` only.
  std::mutex mu;
  std::string written;
};

class FakeConn final : public net::Conn {
 public:
  FakeConn(std::string remote, std::shared_ptr<Probe> probe)
      : remote_(std::move(remote)), probe_(std::move(probe)) {}

  // Never reports end of input: each call copies the same greeting again, cut to `len` bytes when
  // the buffer is shorter than the greeting.
  net::IoResult read(char* buf, size_t len) override {
    static constexpr std::string_view kGreeting = "from gateway";
    size_t n = std::min(len, kGreeting.size());
    std::memcpy(buf, kGreeting.data(), n);
    return {n, Error()};
  }
  net::IoResult write(const char* buf, size_t len) override {
    std::lock_guard lock(probe_->mu);
    probe_->written.append(buf, len);
    return {len, Error()};
  }
  // Counts every call with no guard against repeats, so a count of exactly 1 in the tests shows
  // the wrapper closed the connection once.
  Error close() override {
    ++probe_->closes;
    return probe_->closeErr;
  }
  std::string localAddr() const override { return "127.0.0.1:50000"; }
  std::string remoteAddr() const override { return remote_; }
  Error setDeadline(net::Deadline) override { return Error(); }
  Error setReadDeadline(net::Deadline) override { return Error(); }
  Error setWriteDeadline(net::Deadline) override { return Error(); }

 private:
  std::string remote_;
  std::shared_ptr<Probe> probe_;
};

// A Dialer whose every call succeeds, fails, or blocks until the listener's
// context ends, and which lets the test wait for a number of calls.
class FakeGateway {
 public:
  enum class Mode { kSucceed, kFail, kBlockUntilCancelled };
  using Hook = std::function<void(const Context& ctx, int n)>;

  // The hook runs on the loop's thread for every dial, after the count is raised and before the
  // result is chosen. Tests use it to record the order of events or to cancel the context.
  explicit FakeGateway(Mode mode, Hook onDial = nullptr)
      : mode_(mode), onDial_(std::move(onDial)) {}

  // Captures `this`, so the gateway must outlive the agent. Each test declares the gateway before
  // the agent, so the gateway is destroyed after it.
  Dialer dialer() {
    return [this](const Context& ctx) { return dial(ctx); };
  }

  int dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // Returns false if `n` dials have not happened within kWait.
  bool waitForDials(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return dials_ >= n; });
  }
  // The probe of the connection the n-th dial made (from 1).
  std::shared_ptr<Probe> probe(int n) const {
    std::lock_guard lock(mu_);
    return probes_.at(static_cast<size_t>(n - 1));
  }

 private:
  // The count is raised and the probe pushed under the lock, both before the notify. A waiter that
  // sees `dials_ >= n` can therefore call probe(n) at once. The hook runs after the lock is
  // released, so it may call dials() or probe() itself.
  Result<net::ConnPtr> dial(const Context& ctx) {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++dials_;
      probes_.push_back(std::make_shared<Probe>());
    }
    cv_.notify_all();
    if (onDial_) {
      onDial_(ctx, n);
    }
    switch (mode_) {
      case Mode::kSucceed:
        return net::ConnPtr(
            std::make_unique<FakeConn>("gw-" + std::to_string(n) + ":443", probe(n)));
      case Mode::kFail:
        return Error::make("gateway unreachable (dial " + std::to_string(n) + ")");
      case Mode::kBlockUntilCancelled:
        break;
    }
    // Wrapping the context's error produces "dial aborted: context canceled", which the
    // close-while-dialling case matches. If nothing cancels the context within 60 s, the dial
    // fails with its own text instead.
    if (ctx.waitFor(60s)) {
      return ctx.err().wrap("dial aborted");
    }
    return Error::make("dial never cancelled");
  }

  const Mode mode_;
  const Hook onDial_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int dials_ = 0;
  std::vector<std::shared_ptr<Probe>> probes_;
};

// The index of the first line containing `needle`, or -1.
int lineOf(const LogCapture& logs, const std::string& needle) {
  auto lines = logs.lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Each pass closes the accepted connection and then waits for the next dial before accepting
// again. By the end, four dials have been made, and the agent's destruction closes the fourth
// connection while it is still offered.
TEST(AgentTest, NumbersConnectionsFromOneAcrossReconnections) {
  LogCapture logs;
  FakeGateway gateway(FakeGateway::Mode::kSucceed);
  auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger());
  for (int id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    auto conn = agent->accept();
    ASSERT_THAT(conn, IsOk());
    const std::string remote = "gw-" + std::to_string(id) + ":443";
    EXPECT_EQ((*conn)->remoteAddr(), remote);
    EXPECT_EQ(logs.count("\tDEBUG\tconnected\t{\"id\": " + std::to_string(id) + "}"), 1u);
    EXPECT_EQ(logs.count("\tDEBUG\tnew connection\t{\"from\": \"" + remote + "\"}"), 1u);
    // Closing is what makes the loop dial again.
    EXPECT_THAT((*conn)->close(), IsOk());
    EXPECT_EQ(gateway.probe(id)->closes, 1);
    ASSERT_TRUE(gateway.waitForDials(id + 1));
  }
  EXPECT_EQ(logs.count("\tDEBUG\tclose\t{\"id\": 2}"), 1u);
}

// The short notice limit keeps a stuck notice from costing much time: it would end in a timeout
// log line within 2 s.
TEST(AgentTest, StaleCloseNoticeDoesNotDial) {
  LogCapture logs;
  FakeGateway gateway(FakeGateway::Mode::kSucceed);
  AgentOptions options;
  options.closeNoticeLimit = 2s;
  auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger(), options);
  auto conn = agent->accept();
  ASSERT_THAT(conn, IsOk());

  // Each callback returns once the loop has taken its notice. Had the loop
  // dialled for 7, it would now sit in the hand-over and leave 8 untaken.
  agent->onCloseForTest(7)();
  agent->onCloseForTest(8)();
  // No timeout logged means the loop took both stale notices and discarded them.
  EXPECT_EQ(logs.count("timeout posting to reconnect chan"), 0u);
  EXPECT_EQ(gateway.dials(), 1);

  // The current number does make it dial.
  agent->onCloseForTest(1)();
  EXPECT_TRUE(gateway.waitForDials(2));
  // Ends the listener first, so that dropping `conn` posts nothing.
  EXPECT_THAT(agent->close(), IsOk());
}

// A 100 ms limit makes the expected timeout quick to reach.
TEST(AgentTest, UnacceptedHandOverHoldsTheLoop) {
  LogCapture logs;
  FakeGateway gateway(FakeGateway::Mode::kSucceed);
  AgentOptions options;
  options.closeNoticeLimit = 100ms;
  auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger(), options);
  ASSERT_TRUE(logs.waitFor("connected\t{\"id\": 1}", kWait));

  // The loop is offering connection 1 and takes no notice meanwhile: the
  // callback gives up at its limit, and no second dial is made.
  agent->onCloseForTest(1)();
  EXPECT_EQ(logs.count("\tERROR\ttimeout posting to reconnect chan\n"), 1u);
  EXPECT_EQ(gateway.dials(), 1);

  // The notice that timed out changed nothing: the loop still offers connection 1.
  auto conn = agent->accept();
  ASSERT_THAT(conn, IsOk());
  EXPECT_EQ((*conn)->remoteAddr(), "gw-1:443");
}

// Closing the listener while connection 1 waits unaccepted makes the loop close that connection
// itself, through the wrapper, which logs its close.
TEST(AgentTest, ConnectionOfferedButNeverAcceptedIsClosedWithTheListener) {
  LogCapture logs;
  FakeGateway gateway(FakeGateway::Mode::kSucceed);
  auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger());
  ASSERT_TRUE(logs.waitFor("connected\t{\"id\": 1}", kWait));

  EXPECT_THAT(agent->close(), IsOk());
  ASSERT_TRUE(logs.waitFor("\tINFO\ttunnel shut down", kWait));
  EXPECT_EQ(gateway.probe(1)->closes, 1);
  EXPECT_EQ(logs.count("\tDEBUG\tclose\t{\"id\": 1}"), 1u);
  // Giving up the hand-over is not a failed dial.
  EXPECT_EQ(logs.count("dialing gateway"), 0u);
  // Resetting joins the loop, so the dial count checked next is final: no dial was made after
  // shutdown.
  agent.reset();
  EXPECT_EQ(gateway.dials(), 1);
}

// The log and close counts can be checked right after reset because the destructor joins the loop.
TEST(AgentTest, DestructorEndsTheLoopAndClosesTheOfferedConnection) {
  LogCapture logs;
  FakeGateway gateway(FakeGateway::Mode::kSucceed);
  auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger());
  ASSERT_TRUE(logs.waitFor("connected\t{\"id\": 1}", kWait));
  agent.reset();
  EXPECT_EQ(logs.count("tunnel shut down"), 1u);
  EXPECT_EQ(gateway.probe(1)->closes, 1);
}

// The connection is accepted and then outlives the listener; its close must still reach the fake
// connection exactly once.
TEST(AgentTest, ConnectionClosedAfterTheListenerIsGone) {
  LogCapture logs;
  FakeGateway gateway(FakeGateway::Mode::kSucceed);
  auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger());
  auto conn = agent->accept();
  ASSERT_THAT(conn, IsOk());
  agent.reset();
  // The callback outlives the listener and must neither block nor touch it.
  EXPECT_THAT((*conn)->close(), IsOk());
  EXPECT_EQ(gateway.probe(1)->closes, 1);
  EXPECT_EQ(logs.count("timeout posting"), 0u);
}

// The clock moves only when the fake sleep advances it, and random is fixed at 0.5. The sleep
// returns at once with the context's state. The hook cancels on dial 26, so the expected events
// are dial, then 24 pairs of sleep and dial, then dial 26.
TEST(AgentTest, FailedCycleLogsOnceAndStartsOverAtOnce) {
  LogCapture logs;
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  // 25 attempts fill a cycle at the centres of the schedule (see the
  // back-off's tests); the first attempt of the next cycle ends the listener.
  constexpr int kCycle = 25;
  FakeGateway gateway(FakeGateway::Mode::kFail, [&](const Context& ctx, int n) {
    record("dial");
    if (n == kCycle + 1) {
      ctx.cancel();
    }
  });
  auto now = std::make_shared<steady_clock::time_point>();
  AgentOptions options;
  options.clock = [now] { return *now; };
  options.random = [] { return 0.5; };
  options.sleep = [&, now](const Context& ctx, nanoseconds d) {
    record("sleep");
    *now += d;
    return ctx.err();
  };
  auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger(), options);
  ASSERT_TRUE(logs.waitFor("tunnel shut down", kWait));

  std::vector<std::string> want;
  for (int i = 0; i < kCycle; ++i) {
    if (i > 0) {
      want.push_back("sleep");
    }
    want.push_back("dial");
  }
  want.push_back("dial");  // no wait between the cycles
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(events, ElementsAreArray(want));
  }
  // Every one of the 26 failed dials logs a warning; only the end of a cycle and the cancellation
  // log an error.
  EXPECT_EQ(logs.count("\tWARN\tcould not connect to gateway\t{\"error\": \"gateway unreachable"),
            static_cast<size_t>(kCycle + 1));
  const auto lines = logs.lines();
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    if (l.find("\tERROR\tdialing gateway\t") != std::string::npos) {
      errors.push_back(l);
    }
  }
  ASSERT_EQ(errors.size(), 2u);
  // The cycle that gave up reports its last attempt; the cancelled one its own.
  EXPECT_THAT(errors[0], HasSubstr("\"error\": \"gateway unreachable (dial 25)\""));
  EXPECT_THAT(errors[1], HasSubstr("\"error\": \"gateway unreachable (dial 26)\""));
}

// The expected wait is one second minus the time lived. For example, 200 ms lived gives an 800 ms
// wait, and 999 ms gives 1 ms. At exactly one second or more the next dial comes at once, with no
// sleep.
TEST(AgentTest, ShortLivedConnectionDelaysTheNextDialToOneSecondAfterItsAdmission) {
  struct Case {
    nanoseconds lived;
    std::optional<nanoseconds> wait;  // before the next dial; none: at once
  };
  const Case kCases[] = {
      {200ms, 800ms}, {0ms, 1s}, {999ms, 1ms}, {1s, std::nullopt}, {3s, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.lived).count());
    LogCapture logs;
    std::mutex mu;
    std::vector<std::string> events;
    auto record = [&](std::string e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    };
    FakeGateway gateway(FakeGateway::Mode::kSucceed,
                        [&](const Context&, int n) { record("dial " + std::to_string(n)); });
    // Read by the loop, moved by the test and by the loop's waits.
    auto now = std::make_shared<std::atomic<steady_clock::duration>>(1h);
    AgentOptions options;
    options.clock = [now] { return steady_clock::time_point(now->load()); };
    options.sleep = [&, now](const Context& ctx, nanoseconds d) {
      record("sleep " + std::to_string(d.count()) + "ns");
      *now = now->load() + d;
      return ctx.err();
    };
    auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger(), options);
    auto conn = agent->accept();
    ASSERT_THAT(conn, IsOk());
    *now = now->load() + c.lived;
    EXPECT_THAT((*conn)->close(), IsOk());
    // Logged after the dial's hook has run.
    ASSERT_TRUE(logs.waitFor("connected\t{\"id\": 2}", kWait));

    std::vector<std::string> want = {"dial 1"};
    if (c.wait) {
      want.push_back("sleep " + std::to_string(c.wait->count()) + "ns");
    }
    want.push_back("dial 2");
    std::lock_guard lock(mu);
    EXPECT_THAT(events, ElementsAreArray(want));
  }
}

// The sleep ends the listener's context. Because the connection below is closed right after it is
// accepted, it lived less than the spacing, so the loop waits, and that wait ends in cancellation.
TEST(AgentTest, ListenerEndingDuringTheSpacingWaitDialsNoMore) {
  LogCapture logs;
  FakeGateway gateway(FakeGateway::Mode::kSucceed);
  AgentOptions options;
  options.sleep = [](const Context& ctx, nanoseconds) {
    ctx.cancel();
    return ctx.err();
  };
  auto agent = NewAgent(Context::background(), gateway.dialer(), logs.logger(), options);
  auto conn = agent->accept();
  ASSERT_THAT(conn, IsOk());
  EXPECT_THAT((*conn)->close(), IsOk());
  ASSERT_TRUE(logs.waitFor("tunnel shut down", kWait));
  // A cancelled spacing wait makes no second dial and is not reported as a dial error.
  EXPECT_EQ(gateway.dials(), 1);
  EXPECT_EQ(logs.count("dialing gateway"), 0u);
}

// In the failing mode the test waits until the loop is inside the wait between attempts; in the
// blocking mode, until the first dial has started. Only then does it end the listener, by
// cancelling the parent or by closing the listener twice.
TEST(AgentTest, EndingTheListenerStopsTheLoop) {
  struct Case {
    const char* name;
    FakeGateway::Mode mode;
    bool cancelParent;  // else close the listener
    const char* wantError;
  };
  constexpr Case kCases[] = {
      {"close while waiting between attempts", FakeGateway::Mode::kFail, false,
       "{\"error\": \"context canceled\""},
      {"parent ends while waiting between attempts", FakeGateway::Mode::kFail, true,
       "{\"error\": \"context canceled\""},
      {"close while dialling", FakeGateway::Mode::kBlockUntilCancelled, false,
       "{\"error\": \"dial aborted: context canceled\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeGateway gateway(c.mode);
    std::mutex mu;
    std::condition_variable cv;
    bool sleeping = false;
    AgentOptions options;
    options.random = [] { return 0.5; };
    options.sleep = [&](const Context& ctx, nanoseconds d) {
      {
        std::lock_guard lock(mu);
        sleeping = true;
      }
      cv.notify_all();
      // A real wait: were cancellation to miss it, the loop would dial again
      // and log that dial's error instead.
      return SleepUnlessDone(ctx, d);
    };
    const Context parent = Context::background();
    auto agent = NewAgent(parent, gateway.dialer(), logs.logger(), options);
    // The first dial has failed and the loop is in a real wait.
    if (c.mode == FakeGateway::Mode::kFail) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return sleeping; }));
    } else {
      ASSERT_TRUE(gateway.waitForDials(1));
    }

    if (c.cancelParent) {
      parent.cancel();
    } else {
      EXPECT_THAT(agent->close(), IsOk());
      EXPECT_THAT(agent->close(), IsOk());
    }
    // Whether or not the loop has finished, accept must not block.
    EXPECT_THAT(agent->accept(),
                AnyOf(ErrorIs(errContextCanceled()), ErrorIs(errListenerClosed())));

    ASSERT_TRUE(logs.waitFor("\tINFO\ttunnel shut down\n", kWait));
    // The error is logged before the shutdown line. It is "context canceled" from the interrupted
    // wait, or the aborted dial's wrapped error.
    const int dialing = lineOf(logs, std::string("\tERROR\tdialing gateway\t") + c.wantError);
    EXPECT_GE(dialing, 0) << logs.text();
    EXPECT_LT(dialing, lineOf(logs, "tunnel shut down"));
    EXPECT_EQ(gateway.dials(), 1);

    // After the loop has stopped the hand-over is closed for good. (The
    // accept above may have seen that already.)
    const size_t warned = logs.count("\tWARN\tconnection channel closed\n");
    // After shutdown, each accept fails with errListenerClosed and logs one more "connection
    // channel closed" warning.
    EXPECT_THAT(agent->accept(), ErrorIs(errListenerClosed()));
    EXPECT_EQ(logs.count("\tWARN\tconnection channel closed\n"), warned + 1);
  }
}

TEST(AgentTest, AddressIsReverseTcp) {
  FakeGateway gateway(FakeGateway::Mode::kBlockUntilCancelled);
  auto agent = NewAgent(Context::background(), gateway.dialer(), Logger::discard());
  EXPECT_EQ(agent->addr().network(), "reverse-tcp");
  EXPECT_EQ(agent->addr().string(), "reverse-tcp");
}

// Covers a successful and a failing underlying close, both on a wrapper numbered 5.
TEST(WrapperTest, ClosesOnceCallbackFirst) {
  struct Case {
    const char* name;
    const char* closeErr;  // nullptr: closing succeeds
    const char* wantLog;
  };
  constexpr Case kCases[] = {
      {"close succeeds", nullptr, "\tDEBUG\tclose\t{\"id\": 5}\n"},
      {"close fails", "connection reset",
       "\tDEBUG\tclose\t{\"id\": 5, \"error\": \"connection reset\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto probe = std::make_shared<Probe>();
    if (c.closeErr != nullptr) {
      probe->closeErr = Error::make(c.closeErr);
    }
    int callbacks = 0;
    int closesSeenByCallback = -1;
    auto conn = NewWrapperForTest(
        std::make_unique<FakeConn>("gw:443", probe), 5,
        [&] {
          ++callbacks;
          closesSeenByCallback = probe->closes;
        },
        logs.logger());
    EXPECT_EQ(logs.count("\tDEBUG\tconnected\t{\"id\": 5}\n"), 1u);

    // The first close returns the underlying connection's error as it is; the second returns no
    // error and closes nothing.
    Error first = conn->close();
    if (c.closeErr != nullptr) {
      EXPECT_THAT(first, ErrorText(c.closeErr));
    } else {
      EXPECT_THAT(first, IsOk());
    }
    EXPECT_EQ(closesSeenByCallback, 0);  // the notice goes before the close
    EXPECT_THAT(conn->close(), IsOk());
    conn.reset();  // dropping a closed wrapper closes nothing more
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(probe->closes, 1);
    EXPECT_EQ(logs.count("\tclose\t"), 1u);
    // A failed close still logs one close line, carrying the error as a field.
    EXPECT_EQ(logs.count(c.wantLog), 1u) << logs.text();
  }
}

// The first closer is held inside the callback, and so inside the wrapper's mutex, until released.
// If the second closer arrives meanwhile, it must wait for the first to finish and then return no
// error.
TEST(WrapperTest, ConcurrentClosersWaitForTheFirst) {
  auto probe = std::make_shared<Probe>();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> callbacks{0};
  auto conn = NewWrapperForTest(
      std::make_unique<FakeConn>("gw:443", probe), 1,
      [&] {
        ++callbacks;
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, kWait, [&] { return release; });
      },
      Logger::discard());
  Error firstErr, secondErr;
  int closesWhenSecondReturned = -1;
  {
    // Each jthread joins when this block ends, so both errors and the count are set before the
    // checks below.
    std::jthread first([&] { firstErr = conn->close(); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
    }
    std::jthread second([&] {
      secondErr = conn->close();
      // Recorded inside the thread, so it shows the state at the moment the second close returned.
      closesWhenSecondReturned = probe->closes;
    });
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_THAT(firstErr, IsOk());
  EXPECT_THAT(secondErr, IsOk());
  EXPECT_EQ(closesWhenSecondReturned, 1);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(probe->closes, 1);
}

// Every call is forwarded to the fake connection, including the addresses and the data written and
// read.
TEST(WrapperTest, PassesIoThrough) {
  auto probe = std::make_shared<Probe>();
  auto conn = NewWrapperForTest(
      std::make_unique<FakeConn>("gw:443", probe), 1, [] {}, Logger::discard());
  EXPECT_EQ(conn->remoteAddr(), "gw:443");
  EXPECT_EQ(conn->localAddr(), "127.0.0.1:50000");
  net::IoResult w = conn->write("ping", 4);
  EXPECT_EQ(w.n, 4u);
  {
    std::lock_guard lock(probe->mu);
    EXPECT_EQ(probe->written, "ping");
  }
  char buf[32];
  net::IoResult r = conn->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.n), "from gateway");
}

}  // namespace
}  // namespace kelvo::reverse
