// The reverse listener: a `net::Listener` whose connections are dialled out.
//
// The agent has no incoming connections, only outgoing ones to the gateway.
// The listener keeps at most one gateway connection: its connection loop
// dials (under back-off while the gateway cannot be reached), hands the
// connection to `accept()` as if it had just come in, waits for it to be
// closed, and dials again (at once, unless the connection lived less than
// kMinConnectionSpacing: then once that much time has passed since it was
// admitted).
//
//   auto agent = reverse::NewAgent(ctx, reverse::GatewayDialer(...), log);
//   while (true) {
//     auto conn = agent->accept();   // blocks until the next gateway connection
//     if (!conn.ok()) break;         // the listener has ended
//     serve(std::move(*conn));       // closing it makes the loop dial again
//   }
//   agent->close();
//
// Threads: `accept` from one thread at a time; `close`, `addr` and the
// connections' `close` from any thread. The destructor cancels the listener
// and joins the connection loop, so it must not race with `accept`.
// Connections handed out may outlive the listener; closing them afterwards is
// safe and posts nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/conn.h"
#include "reverse/dialer.h"

namespace kelvo::reverse {

// "listener closed": `accept` after the connection loop has stopped.
const Error& errListenerClosed();

// How long a closing connection waits for the loop to take its close notice.
inline constexpr std::chrono::nanoseconds kCloseNoticeLimit = std::chrono::seconds(10);

// The least time from one connection's admission to the first dial after it
// closed: a connection that lived shorter delays that dial until then.
inline constexpr std::chrono::nanoseconds kMinConnectionSpacing = std::chrono::seconds(1);

// Knobs for tests; the defaults are what the agent runs with.
struct AgentOptions {
  std::chrono::nanoseconds closeNoticeLimit = kCloseNoticeLimit;
  // Empty: the steady clock, the process random source, a real wait.
  Backoff::Clock clock;
  Backoff::Random random;
  RetrySleep sleep;
};

class Agent final : public net::Listener, private net::Addr {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Cancels the listener and joins the connection loop. A connection still
  // waiting to be accepted is closed.
  ~Agent() override;

  // Blocks until the next gateway connection is handed over. Once the
  // listener has ended, returns at once with `errContextCanceled()` or
  // `errListenerClosed()`.
  Result<net::ConnPtr> accept() override;

  // Ends the listener by cancelling its context. Always succeeds; any number
  // of calls.
  Error close() override;

  // Both the network and the text are "reverse-tcp".
  const net::Addr& addr() const override { return *this; }

  // The close callback the loop gives connection `id`. Lets tests post a
  // notice for a number that is not the current one.
  std::function<void()> onCloseForTest(int64_t id) const;

 private:
  struct State;
  friend std::unique_ptr<Agent> NewAgent(Context ctx, Dialer dialer, Logger log,
                                         AgentOptions options);
  explicit Agent(std::shared_ptr<State> state);

  std::string network() const override { return "reverse-tcp"; }
  std::string string() const override { return "reverse-tcp"; }

  std::shared_ptr<State> state_;
  // Last, so that it is joined before anything it uses goes away.
  std::jthread loop_;
};

// Creates the listener and starts its connection loop, which dials at once
// with `dialer` (passing the listener's context, so a dial can end early when
// the listener is closed). Cannot fail. `ctx` ending ends the listener.
std::unique_ptr<Agent> NewAgent(Context ctx, Dialer dialer, Logger log, AgentOptions options = {});

// The connection `accept` yields: `conn` with a close of its own that runs
// `onClose` once, before closing `conn`, under the wrapper's mutex; a second
// close does nothing. Logs "connected" on `log` with the field `id`.
// Exposed so tests can drive the close on its own.
net::ConnPtr NewWrapperForTest(net::ConnPtr conn, int64_t id, std::function<void()> onClose,
                               const Logger& log);

}  // namespace kelvo::reverse
