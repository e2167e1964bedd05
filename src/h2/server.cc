/*
 * Serves gRPC over HTTP/2. serve() accepts connections on the caller's thread and posts each one
 * to the loop, where a Session wraps the connection's nghttp2 state and a Stream carries one call.
 * nghttp2 callbacks drive each request: beginHeadersCallback creates the Stream, headerCallback
 * records headers, frameRecvCallback routes the call and signals half-close, and dataChunkCallback
 * feeds message bytes through onData into a unary buffer or a StreamHandler. Replies leave through
 * readData and takePayload, which hand out the pending message and then the trailers;
 * frameSendCallback ends the handler once END_STREAM is written. Each Stream is reachable through
 * nghttp2's stream user data and through streams_, and is deleted in freeStream or with its
 * Session.
 */
#include "h2/server.h"

#include <nghttp2/nghttp2.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <unordered_set>

#include "h2/header.h"
#include "h2/transport.h"

namespace kelvo::h2 {
namespace {

using Clock = Loop::Clock;

// Backoff for temporary accept errors in serve(): the first wait is 5 ms and each later one
// doubles (5, 10, 20 … 640 ms), then stays capped at 1 s.
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::seconds(1);

// How long a closing connection may take to write its GOAWAY.
constexpr auto kGoawayLinger = std::chrono::seconds(1);

// Rethrowing is the only way to recover the type behind an exception_ptr: a std::exception yields
// its what() text, anything else a fixed text.
std::string faultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Lifts the soft RLIMIT_NOFILE up to the hard limit when it is lower. Returns 0 only if the limits
// cannot be read. If setrlimit refuses, it returns the unchanged soft limit: soft 1024 and hard
// 4096 with a refused raise returns 1024.
uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return 0;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
    }
  }
  return lim.rlim_cur;
}

// A function-local static, so every caller gets the same Error object, built once on first use.
const Error& errServerStopped() {
  static const Error err = Error::make("grpc: the server has been stopped");
  return err;
}

// ---------------------------------------------------------------------------

class Stream {
 public:
  // call_ keeps a reference back to this Stream, so a Stream must stay where it was built; it is
  // created with new and deleted in freeStream or by its Session's destructor.
  Stream(Session& session, int32_t id) : session_(session), id_(id), call_(*this) {}

  Session& session_;
  const int32_t id_;
  ServerCall call_;

  // Request headers.
  std::string method_;  // :method
  std::string path_;
  std::string contentType_;
  std::string encoding_;
  std::optional<std::chrono::nanoseconds> timeout_;
  // Running size of the request headers in HTTP/2's accounting. Once it passes maxHeaderListSize,
  // tooManyHeaders_ is set and the stream is refused when its headers end.
  size_t headerBytes_ = 0;
  bool tooManyHeaders_ = false;

  // Set only after routing succeeds. While it is null, onData hands bytes straight back and
  // onHalfClose does nothing.
  const Method* handlerMethod_ = nullptr;
  // Non-null only for a streaming method whose factory returned a handler; a unary call leaves it
  // null and collects its message in request_.
  std::unique_ptr<StreamHandler> handler_;
  std::string request_;  // a unary call's message
  // Set once the unary request's message has been read to its end; a second message start then
  // fails the call.
  bool haveRequest_ = false;

  // Receiving.
  MessageReader reader_;
  // Guards onHalfClose, which END_STREAM on either HEADERS or DATA can reach.
  bool halfClosed_ = false;

  // Sending.
  OutgoingMessage out_;
  // Owns a unary reply's bytes (prefix plus message) while out_ points into them, so it must stay
  // untouched until the message is written.
  std::string response_;  // a unary call's framed response
  bool responseSubmitted_ = false;
  // Once set, send and finish do nothing more; readData turns it into trailers after the last
  // message.
  std::optional<Status> status_;  // set by finish()
  // Keeps readData from submitting trailers twice; a trailers-only response sets it at once.
  bool trailersSubmitted_ = false;
  // Mirrors membership in the session's waitingWindow_ set.
  bool waitingWindow_ = false;
  // True while this stream's id is in the session's batch_, so a stream is listed at most once per
  // read.
  bool inBatch_ = false;

  // Bytes received and not yet given back to flow control.
  size_t held_ = 0;
  // Timer for grpc-timeout; 0 means none is armed.
  Loop::TimerId deadline_ = 0;
  bool ended_ = false;  // onEnd has run (or there was no handler)

  void finish(Status status);
  void send(const char* data, size_t len, bool inPlace);
  void consume(size_t n);
  void endHandler();
  template <class F>
  void guarded(F&& body);
};

class Session final : public Transport {
 public:
  Session(Server& server, uint64_t id, net::ConnPtr conn)
      : Transport(*server.loop_, std::move(conn), server.options_.maxHeldBytes,
                  /*pauseWhileBackedUp=*/true),
        server_(server),
        id_(id) {}
  ~Session() override;

  Error start();
  void close();

  Server& server_;
  const uint64_t id_;
  std::unordered_set<Stream*> streams_;

  // Keepalive enforcement.
  std::optional<Clock::time_point> lastPing_;
  int strikes_ = 0;
  // The server's keepalive.
  Clock::time_point lastReceived_ = Clock::now();
  std::optional<Clock::time_point> pingSent_;
  Loop::TimerId keepaliveTimer_ = 0;
  bool settingsReceived_ = false;
  Loop::TimerId settingsTimer_ = 0;
  Loop::TimerId lingerTimer_ = 0;

  // Streams that called waitForWindow; a SETTINGS frame, or a WINDOW_UPDATE for the connection or
  // for the stream, releases them.
  std::unordered_set<Stream*> waitingWindow_;
  std::vector<int32_t> batch_;  // streams given data from the current read

  const ServerOptions& options() const { return server_.options_; }

  // What the transport asks of a server.
  void ended(Error why) override;
  bool takePayload(int32_t id, size_t length, const char*& data, bool& inPlace) override;
  void inputDone() override;

  void endBatch();
  void armKeepalive();
  void keepaliveCheck();
  void goAway(uint32_t code, std::string_view debug);

  // Finds a Stream through nghttp2's stream user data. Returns null for unknown or already freed
  // streams, which is why every deferred task looks its stream up again by id rather than keeping
  // a pointer.
  Stream* stream(int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng_, id));
  }

  // Request handling.
  void onRequestHeaders(Stream& s, bool endStream);
  void onData(Stream& s, const char* data, size_t len);
  void onHalfClose(Stream& s);
  void onPing();
  void freeStream(Stream* s);

  // nghttp2 callbacks; their user data is the transport.
  static Session& of(void* user) { return static_cast<Session&>(*static_cast<Transport*>(user)); }
  static int beginHeadersCallback(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int headerCallback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                            void* user);
  static int frameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int dataChunkCallback(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                               size_t len, void* user);
  static int streamCloseCallback(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int frameSendCallback(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t readData(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user);
};

// ---- ServerCall ------------------------------------------------------------

void ServerCall::send(const char* data, size_t len) { stream_.send(data, len, false); }

void ServerCall::sendInPlace(char* data, size_t len) { stream_.send(data, len, true); }
void ServerCall::finish(Status status) { stream_.finish(std::move(status)); }
void ServerCall::consume(size_t n) { stream_.consume(n); }
Loop& ServerCall::loop() const { return stream_.session_.loop(); }
const std::string& ServerCall::method() const { return stream_.path_; }

// The smaller of the stream's and the connection's remote windows, clamped at 0 because a window
// can go negative after the peer shrinks its initial window size. Example: stream 70000 and
// connection 40000 gives 40000.
size_t ServerCall::sendWindow() const {
  nghttp2_session* ng = stream_.session_.ng();
  int32_t s = nghttp2_session_get_stream_remote_window_size(ng, stream_.id_);
  int32_t c = nghttp2_session_get_remote_window_size(ng);
  return static_cast<size_t>(std::max(0, std::min(s, c)));
}

size_t ServerCall::initialSendWindow() const {
  return nghttp2_session_get_remote_settings(stream_.session_.ng(),
                                             NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
}

// Registers for a single onWindow. The next matching SETTINGS or WINDOW_UPDATE removes the stream
// from the set, so a handler that needs more must call again.
void ServerCall::waitForWindow() {
  stream_.waitingWindow_ = true;
  stream_.session_.waitingWindow_.insert(&stream_);
}

// ---- Stream ----------------------------------------------------------------

template <class F>
void Stream::guarded(F&& body) {
  // Runs handler code and turns any exception into an INTERNAL finish carrying the exception's
  // text, so a throwing handler ends only its own call.
  try {
    body();
  } catch (...) {
    finish(Status{Code::INTERNAL, faultText(std::current_exception())});
  }
}

// out_ holds one pending message. After a status is set or the handler has ended, the message is
// dropped without a word.
void Stream::send(const char* data, size_t len, bool inPlace) {
  assert(!out_.pending && "one message at a time");
  if (status_ || ended_) {
    return;
  }
  out_.start(data, len, inPlace);
  nghttp2_session* ng = session_.ng();
  // The first message also submits the response headers, with readData as the data source; each
  // later message wakes the deferred data source instead.
  if (!responseSubmitted_) {
    responseSubmitted_ = true;
    nghttp2_nv nva[] = {header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider provider{};
    provider.read_callback = &Session::readData;
    nghttp2_submit_response(ng, id_, nva, 2, &provider);
  } else {
    nghttp2_session_resume_data(ng, id_);
  }
  // Submitting only queues frames in nghttp2; they leave on the next flush.
  session_.scheduleFlush();
}

// Only the first status counts; later calls and calls after the handler ended return at once.
void Stream::finish(Status status) {
  if (status_ || ended_) {
    return;
  }
  status_ = std::move(status);
  nghttp2_session* ng = session_.ng();
  if (!responseSubmitted_) {
    // Trailers-only: the status goes out in the one and only HEADERS frame.
    responseSubmitted_ = true;
    trailersSubmitted_ = true;
    std::string code = std::to_string(static_cast<int>(status_->code));
    // grpc-message carries the status message percent-encoded; an empty message sends no
    // grpc-message header at all.
    std::string message = PercentEncode(status_->message);
    std::vector<nghttp2_nv> nva = {header(":status", "200"),
                                   header("content-type", "application/grpc"),
                                   header("grpc-status", code)};
    if (!message.empty()) {
      nva.push_back(header("grpc-message", message));
    }
    // A null data provider makes this HEADERS frame end the stream, which frameSendCallback sees
    // and uses to end the handler.
    nghttp2_submit_response(ng, id_, nva.data(), nva.size(), nullptr);
  } else {
    // The data source sends the trailers once the last message is out.
    nghttp2_session_resume_data(ng, id_);
  }
  session_.scheduleFlush();
}

// Clamped to what is held, so over-consuming or consuming twice releases nothing extra. Example:
// held 100 and consume(150) releases 100 and leaves 0.
void Stream::consume(size_t n) {
  n = std::min(n, held_);
  if (n == 0) {
    return;
  }
  held_ -= n;
  session_.released(id_, n);
}

// Runs at most once per stream: cancels the deadline timer, calls onEnd, swallows any throw and
// destroys the handler. Reached when END_STREAM goes out, at the deadline, on session close and in
// freeStream.
void Stream::endHandler() {
  if (ended_) {
    return;
  }
  ended_ = true;
  if (deadline_ != 0) {
    session_.loop().cancel(deadline_);
    deadline_ = 0;
  }
  if (handler_) {
    try {
      handler_->onEnd();
    } catch (...) {
      // The call is over already; nobody is left to tell.
    }
    // From here on every deferred callback finds no handler and skips its work.
    handler_.reset();
  }
}

// ---- Session ---------------------------------------------------------------

Session::~Session() {
  // nghttp2 frees its streams without calling back; ours go after it.
  deleteSession();
  for (Stream* s : streams_) {
    delete s;
  }
}

// Creates the nghttp2 server session with this file's callbacks, queues the server's SETTINGS,
// arms the settings and keepalive timers, then starts I/O. A createSession error returns before
// any timer is armed.
Error Session::start() {
  Error err = createSession(Role::kServer, [](nghttp2_session_callbacks* cbs, nghttp2_option* opt) {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::beginHeadersCallback);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::headerCallback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::frameRecvCallback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::dataChunkCallback);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::streamCloseCallback);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::frameSendCallback);
    // A gateway cancels a stream for every visitor that goes away abruptly,
    // so the library's default (33 resets a second after a burst of 1,000)
    // would let a crowd of impatient visitors end the connection and every
    // stream on it. What bounds a reset flood here is the dial limit: a
    // stream reset while its dial waits costs nothing.
    nghttp2_option_set_stream_reset_rate_limit(opt, 10000, 1000);
  });
  if (!err.ok()) {
    return err;
  }

  const ServerOptions& o = options();
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.maxHeaderListSize},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Closes the connection if no non-ACK SETTINGS frame from the client arrives within
  // settingsTimeout; frameRecvCallback sets settingsReceived_.
  settingsTimer_ = loop().after(o.settingsTimeout, [this] {
    settingsTimer_ = 0;
    if (!settingsReceived_) {
      close();
    }
  });
  armKeepalive();
  return startIo();
}

// Runs once, guarded by closed_: cancels the three timers, ends every handler while its stream
// still exists, closes the connection, then tells the server, which drops the session from its map
// and deletes it later.
void Session::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  for (Loop::TimerId t : {settingsTimer_, keepaliveTimer_, lingerTimer_}) {
    if (t != 0) {
      loop().cancel(t);
    }
  }
  // Every call ends now, each handler while its call still exists.
  std::vector<Stream*> streams(streams_.begin(), streams_.end());
  for (Stream* s : streams) {
    s->endHandler();
  }
  closeConnection();
  server_.ended(this);
}

// The reason matters to nobody on this side: the client learns it from the
// GOAWAY or the connection's end.
void Session::ended(Error) { close(); }

// Called after a batch of input. Any received bytes count as life for keepalive and clear an
// outstanding ping, then the batch's handlers get onDataBatchEnd.
void Session::inputDone() {
  lastReceived_ = Clock::now();
  pingSent_.reset();
  endBatch();
}

// Swapped out first, so data reaching a stream through handler code starts a fresh batch rather
// than changing the vector being walked. Streams freed in the meantime are skipped by the id
// lookup.
void Session::endBatch() {
  std::vector<int32_t> ids;
  ids.swap(batch_);
  for (int32_t id : ids) {
    Stream* s = stream(id);
    if (s != nullptr) {
      s->inBatch_ = false;
      if (s->handler_ && !s->ended_) {
        s->guarded([&] { s->handler_->onDataBatchEnd(); });
      }
    }
  }
}

// Fires keepaliveTime after the last input. Example: a 2 h keepaliveTime with the last input 30
// min ago gives a 90 min timer.
void Session::armKeepalive() {
  auto due = lastReceived_ + options().keepaliveTime;
  keepaliveTimer_ = loop().after(due - Clock::now(), [this] {
    keepaliveTimer_ = 0;
    keepaliveCheck();
  });
}

// Three cases. A ping is outstanding: close once keepaliveTimeout has passed since it was sent,
// otherwise wait out the rest. The link has been quiet for keepaliveTime: ping and wait
// keepaliveTimeout. Input came in the meantime: re-arm from the latest input.
void Session::keepaliveCheck() {
  auto now = Clock::now();
  if (pingSent_) {
    if (now - *pingSent_ >= options().keepaliveTimeout) {
      close();
      return;
    }
    // Example: a ping sent 5 s ago with a 20 s timeout waits 15 s more.
    keepaliveTimer_ = loop().after(*pingSent_ + options().keepaliveTimeout - now, [this] {
      keepaliveTimer_ = 0;
      keepaliveCheck();
    });
    return;
  }
  if (now - lastReceived_ >= options().keepaliveTime) {
    pingSent_ = now;
    nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr);
    flush();
    // flush can close the session, and this check keeps a timer from being armed on a closed
    // session.
    if (closed_) {
      return;
    }
    keepaliveTimer_ = loop().after(options().keepaliveTimeout, [this] {
      keepaliveTimer_ = 0;
      keepaliveCheck();
    });
    return;
  }
  armKeepalive();
}

// Sends at most one GOAWAY, naming the last stream nghttp2 processed. It asks the transport to end
// once the frame is written and bounds that wait with kGoawayLinger.
void Session::goAway(uint32_t code, std::string_view debug) {
  if (endingOnceWritten()) {
    return;  // one GOAWAY, and one limit on how long it may take
  }
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), code,
                        reinterpret_cast<const uint8_t*>(debug.data()), debug.size());
  endOnceWritten();
  // A client that does not read must not keep the connection open.
  lingerTimer_ = loop().after(kGoawayLinger, [&server = server_, id = id_] {
    if (Session* s = server.session(id)) {
      s->lingerTimer_ = 0;
      s->close();
    }
  });
  scheduleFlush();
}

// A ping less than minPingInterval after the previous one is a strike, and strikes reset whenever
// we send HEADERS or DATA. With maxPingStrikes 2, the third strike sends GOAWAY; the first ping,
// having no predecessor, never counts.
void Session::onPing() {
  auto now = Clock::now();
  if (lastPing_ && now - *lastPing_ < options().minPingInterval) {
    if (++strikes_ > options().maxPingStrikes) {
      goAway(NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings");
    }
  }
  lastPing_ = now;
}

// Checks run in order. Oversized headers reset the stream, a non-POST gets 405, a non-gRPC content
// type gets 415, and an unknown path gets a trailers-only status. After that the deadline is
// armed, a streaming handler is created, and END_STREAM on the headers half-closes at once.
void Session::onRequestHeaders(Stream& s, bool endStream) {
  auto fail = [&](Code code, std::string message) { s.finish(Status{code, std::move(message)}); };
  if (s.tooManyHeaders_) {
    // REFUSED_STREAM with no response and no status set.
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id_, NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (s.method_ != "POST") {
    nghttp2_nv nva[] = {header(":status", "405")};
    // Setting responseSubmitted_ and status_ keeps later send and finish from submitting anything
    // more; this plain HTTP response ends the stream without grpc-status.
    s.responseSubmitted_ = true;
    s.status_ = Status{Code::INTERNAL, "method not allowed"};
    nghttp2_submit_response(ng_, s.id_, nva, 1, nullptr);
    return;
  }
  if (!s.contentType_.starts_with("application/grpc")) {
    nghttp2_nv nva[] = {header(":status", "415")};
    s.responseSubmitted_ = true;
    s.status_ = Status{Code::INTERNAL, "unsupported media type"};
    nghttp2_submit_response(ng_, s.id_, nva, 1, nullptr);
    return;
  }
  Status routeStatus;
  const Method* m = server_.route(s.path_, routeStatus);
  if (m == nullptr) {
    fail(routeStatus.code, routeStatus.message);
    return;
  }
  s.handlerMethod_ = m;
  if (s.timeout_) {
    // Looks the stream up by id when it fires, since the stream may be freed first; endHandler
    // also cancels this timer.
    s.deadline_ = loop().after(*s.timeout_, [this, id = s.id_] {
      Stream* st = stream(id);
      if (st == nullptr) {
        return;
      }
      st->deadline_ = 0;
      // The status goes first; once it is out, a client still sending is
      // told to stop (see frameSendCallback), so the reset cannot overtake it.
      st->finish(Status{Code::DEADLINE_EXCEEDED, "Deadline Exceeded"});
      st->endHandler();
      scheduleFlush();
    });
  }
  if (m->stream) {
    // The factory runs inside guarded, so a throw finishes the call with INTERNAL. A call finished
    // while no handler exists is marked ended, so no handler code runs for it.
    s.guarded([&] { s.handler_ = m->stream(s.call_); });
    if (s.status_ && !s.handler_) {
      s.ended_ = true;
    }
  }
  if (endStream) {
    onHalfClose(s);
  }
}

void Session::onData(Stream& s, const char* data, size_t len) {
  // Every received byte is first counted as held and reported to the transport. Bytes come back
  // only through consume, which keeps the client's window tied to what handlers still hold.
  s.held_ += len;
  received(len);
  if (s.status_ || s.ended_ || s.handlerMethod_ == nullptr) {
    // Nobody will read these; give them back at once.
    s.consume(len);
    return;
  }
  // A streaming call's messages go to its handler, a unary call's one
  // message into its request.
  struct Sink {
    Session& session;
    Stream& s;
    bool stopped() const { return s.status_.has_value(); }
    void prefix(size_t n) { s.consume(n); }
    // Rejects compressed messages, messages over kMaxReceiveMessage and a second unary message;
    // returning false stops the reader.
    bool begin(bool compressed, size_t length) {
      if (compressed) {
        if (s.encoding_.empty() || s.encoding_ == "identity") {
          s.finish(
              Status{Code::INTERNAL, "grpc: compressed flag set with identity or empty encoding"});
        } else {
          s.finish(Status{
              Code::UNIMPLEMENTED,
              "grpc: Decompressor is not installed for grpc-encoding \"" + s.encoding_ + "\""});
        }
        return false;
      }
      if (length > kMaxReceiveMessage) {
        s.finish(MessageTooLarge(length));
        return false;
      }
      if (s.handler_) {
        s.guarded([&] { s.handler_->onMessageBegin(length); });
      } else {
        if (s.haveRequest_) {
          s.finish(Status{Code::INTERNAL, "grpc: more than one request message for a unary call"});
          return false;
        }
        s.request_.reserve(length);
      }
      return true;
    }
    void data(const char* p, size_t n) {
      if (s.handler_) {
        // Records the stream in the session's batch the first time it gets data in this read, so
        // inputDone can call onDataBatchEnd for it.
        if (!s.inBatch_) {
          s.inBatch_ = true;
          session.batch_.push_back(s.id_);
        }
        s.guarded([&] { s.handler_->onMessageData(p, n); });
      } else {
        s.request_.append(p, n);
        // Unary bytes are copied into request_, so they go back to flow control at once.
        s.consume(n);
      }
    }
    void end() {
      if (s.handler_) {
        s.guarded([&] { s.handler_->onMessageEnd(); });
      } else {
        s.haveRequest_ = true;
      }
    }
  } sink{*this, s};
  s.reader_.feed(data, len, sink);
  if (s.status_) {
    // What follows in this chunk will never be read.
    s.consume(s.held_);
  }
}

// Reached from END_STREAM on HEADERS or DATA, and only once. A unary call runs its method here,
// synchronously on the loop thread, then sends the framed reply and an OK status.
void Session::onHalfClose(Stream& s) {
  if (s.halfClosed_) {
    return;
  }
  s.halfClosed_ = true;
  if (s.status_ || s.ended_ || s.handlerMethod_ == nullptr) {
    return;
  }
  // A message cut off by the end of the stream fails the call.
  if (s.reader_.partial()) {
    s.finish(Status{Code::INTERNAL, "grpc: request stream ended inside a message"});
    return;
  }
  if (s.handler_) {
    s.guarded([&] { s.handler_->onHalfClose(); });
    return;
  }
  if (!s.haveRequest_) {
    s.finish(Status{Code::INTERNAL, "grpc: no request message for a unary call"});
    return;
  }
  std::string response;
  Status status;
  try {
    status = s.handlerMethod_->unary(s.request_, response);
  } catch (...) {
    status = Status{Code::INTERNAL, faultText(std::current_exception())};
  }
  s.request_.clear();
  // shrink_to_fit releases the request's capacity, not only its contents, before the reply is
  // built.
  s.request_.shrink_to_fit();
  if (!status.ok()) {
    s.finish(std::move(status));
    return;
  }
  // Frames the reply: kPrefixSize bytes written by WritePrefix with the message length, then the
  // message. response_ keeps these bytes alive while readData hands them out.
  s.response_.resize(kPrefixSize);
  WritePrefix(s.response_.data(), static_cast<uint32_t>(response.size()));
  s.response_ += response;
  s.send(s.response_.data(), s.response_.size(), false);
  // Queued behind the message: finish resumes the data source, and readData emits trailers only
  // once out_ has nothing left.
  s.finish(Status{});
}

// Ends the handler first, tells the transport that the bytes still held will never be consumed,
// and drops the stream from both sets before deleting it, so neither set keeps a dangling pointer.
void Session::freeStream(Stream* s) {
  s->endHandler();
  if (s->held_ > 0) {
    forgotten(s->held_);
    s->held_ = 0;
  }
  waitingWindow_.erase(s);
  streams_.erase(s);
  delete s;
}

// ---- nghttp2 callbacks ----------------------------------------------------

bool Session::takePayload(int32_t id, size_t length, const char*& data, bool& inPlace) {
  // The transport asks for the next length bytes of a stream's pending message. When out_.take
  // returns true for a streaming call, onSendDone is deferred and the stream is looked up again by
  // id when it runs.
  Stream* s = stream(id);
  if (s == nullptr) {
    return false;
  }
  inPlace = s->out_.inPlace;
  if (s->out_.take(length, data) && s->handler_) {
    loop().defer([this, id] {
      Stream* st = closed_ ? nullptr : stream(id);
      if (st != nullptr && st->handler_ && !st->ended_) {
        st->guarded([&] { st->handler_->onSendDone(); });
        scheduleFlush();
      }
    });
  }
  return true;
}

// The data-source callback. While message bytes are left, it reports up to length of them with
// NO_COPY and takePayload supplies them. With nothing left and a status set, it submits trailers
// once and ends DATA without END_STREAM, since the trailer HEADERS carries it. Otherwise it defers
// until send or finish resumes it.
ssize_t Session::readData(nghttp2_session* ng, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
  Session* self = &of(user);
  Stream* s = self->stream(id);
  if (s == nullptr) {
    // A temporal callback failure makes nghttp2 reset only this stream.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (s->out_.left > 0) {
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(length, s->out_.left));
  }
  if (s->status_ && !s->trailersSubmitted_) {
    s->trailersSubmitted_ = true;
    std::string code = std::to_string(static_cast<int>(s->status_->code));
    std::string message = PercentEncode(s->status_->message);
    std::vector<nghttp2_nv> nva = {header("grpc-status", code)};
    if (!message.empty()) {
      nva.push_back(header("grpc-message", message));
    }
    nghttp2_submit_trailer(ng, id, nva.data(), nva.size());
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

// Allocates a Stream only for a request's opening HEADERS and ties it to the nghttp2 stream;
// streamCloseCallback undoes both.
int Session::beginHeadersCallback(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  Session* self = &of(user);
  auto* s = new Stream(*self, frame->hd.stream_id);
  self->streams_.insert(s);
  nghttp2_session_set_stream_user_data(ng, frame->hd.stream_id, s);
  return 0;
}

int Session::headerCallback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                            void* user) {
  Session* self = &of(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // trailers: nothing in them matters to us
  }
  Stream* s = self->stream(frame->hd.stream_id);
  if (s == nullptr) {
    return 0;
  }
  // Adds 32 per field, as HTTP/2 counts a header list: a 12-byte name with a 16-byte value adds
  // 60. Past the limit, later fields are ignored and the stream is refused once its headers end.
  s->headerBytes_ += namelen + valuelen + 32;
  if (s->headerBytes_ > self->options().maxHeaderListSize) {
    s->tooManyHeaders_ = true;
    return 0;
  }
  std::string_view n = view(name, namelen), v = view(value, valuelen);
  if (n == ":method") {
    s->method_ = v;
  } else if (n == ":path") {
    s->path_ = v;
  } else if (n == "content-type") {
    s->contentType_ = v;
  } else if (n == "grpc-encoding") {
    s->encoding_ = v;
  } else if (n == "grpc-timeout") {
    s->timeout_ = ParseTimeout(v);
  }
  return 0;
}

// Dispatches complete received frames: request headers start the call, END_STREAM half-closes,
// pings are judged, and SETTINGS or WINDOW_UPDATE wake streams that wait for window.
int Session::frameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Session* self = &of(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* s = self->stream(frame->hd.stream_id);
      if (s == nullptr) {
        break;
      }
      bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self->onRequestHeaders(*s, end);
      } else if (end) {
        self->onHalfClose(*s);
      }
      break;
    }
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (Stream* s = self->stream(frame->hd.stream_id)) {
          self->onHalfClose(*s);
        }
      }
      break;
    case NGHTTP2_PING:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        self->onPing();
      }
      break;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        self->settingsReceived_ = true;
      }
      [[fallthrough]];
    case NGHTTP2_WINDOW_UPDATE: {
      // A frame on stream 0 wakes every waiting stream; a stream's own WINDOW_UPDATE wakes only
      // that stream. Ids are collected first because the second loop erases from waitingWindow_.
      std::vector<int32_t> ids;
      for (Stream* s : self->waitingWindow_) {
        if (frame->hd.stream_id == 0 || frame->hd.stream_id == s->id_) {
          ids.push_back(s->id_);
        }
      }
      for (int32_t id : ids) {
        Stream* s = self->stream(id);
        if (s != nullptr) {
          self->waitingWindow_.erase(s);
          s->waitingWindow_ = false;
          if (s->handler_ && !s->ended_) {
            // onWindow is deferred and re-checked by id, so handler code never runs inside the
            // nghttp2 callback.
            self->loop().defer([self, id] {
              Stream* st = self->closed_ ? nullptr : self->stream(id);
              if (st != nullptr && st->handler_ && !st->ended_) {
                st->guarded([&] { st->handler_->onWindow(); });
                self->scheduleFlush();
              }
            });
          }
        }
      }
      break;
    }
    case NGHTTP2_GOAWAY:
      // No new calls come; the open ones finish, then the connection closes
      // (flush sees that nghttp2 wants neither to read nor to write).
      break;
    default:
      break;
  }
  return 0;
}

int Session::dataChunkCallback(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                               size_t len, void* user) {
  Session* self = &of(user);
  Stream* s = self->stream(id);
  // Bytes for a stream with no Stream object go back to flow control at once, since nothing will
  // ever hold them.
  if (s == nullptr) {
    nghttp2_session_consume(self->ng_, id, len);
    return 0;
  }
  self->onData(*s, reinterpret_cast<const char*>(data), len);
  return 0;
}

int Session::streamCloseCallback(nghttp2_session*, int32_t id, uint32_t, void* user) {
  Session* self = &of(user);
  Stream* s = self->stream(id);
  if (s != nullptr) {
    // The user data is cleared before freeing, so later lookups by id find nothing.
    nghttp2_session_set_stream_user_data(self->ng_, id, nullptr);
    self->freeStream(s);
  }
  return 0;
}

// Runs after a frame is written. Any HEADERS or DATA we send resets the ping strikes, and a frame
// with END_STREAM ends the handler; if the client has not half-closed yet, RST_STREAM NO_ERROR
// tells it to stop sending.
int Session::frameSendCallback(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  Session* self = &of(user);
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
    // Writing on the connection forgives earlier pings.
    self->lastPing_.reset();
    self->strikes_ = 0;
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    Stream* s = self->stream(frame->hd.stream_id);
    if (s != nullptr) {
      // Our side is done: the handler's part ends now.
      s->endHandler();
      if (!s->halfClosed_) {
        // The client may still be sending; tell it to stop.
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
      }
    }
  }
  return 0;
}

// ---- Server ----------------------------------------------------------------

std::unique_ptr<Server> Server::create(ServerOptions options) {
  auto loop = Loop::create();
  if (!loop.ok()) {
    // Only a process out of descriptors gets here; nothing can be served.
    std::abort();
  }
  return std::unique_ptr<Server>(new Server(std::move(*loop), options));
}

Server::Server(std::unique_ptr<Loop> loop, ServerOptions options)
    : loop_(std::move(loop)), options_(options) {}

// stop runs before the loop is destroyed, so every session is closed on a live loop.
Server::~Server() {
  stop();
  loop_.reset();
}

void Server::registerService(Service service) { services_.push_back(std::move(service)); }

// Splits at the last '/' after an optional leading one: "/pkg.Svc/Call" gives service "pkg.Svc"
// and method "Call". A path with no other '/' is malformed. A known service without the method and
// an unknown service both give UNIMPLEMENTED, with different messages, and the first service with
// a matching name decides.
const Method* Server::route(std::string_view path, Status& status) const {
  // "/package.Service/Method"
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    status = Status{Code::UNIMPLEMENTED, "malformed method name: \"" + std::string(path) + "\""};
    return nullptr;
  }
  std::string_view service = rest.substr(0, slash), method = rest.substr(slash + 1);
  for (const Service& s : services_) {
    if (s.name != service) {
      continue;
    }
    for (const Method& m : s.methods) {
      if (m.name == method) {
        return &m;
      }
    }
    status = Status{Code::UNIMPLEMENTED, "unknown method " + std::string(method) + " for service " +
                                             std::string(service)};
    return nullptr;
  }
  status = Status{Code::UNIMPLEMENTED, "unknown service " + std::string(service)};
  return nullptr;
}

// The accept loop runs on the caller's thread and hands each accepted connection to the loop
// thread, which builds and starts a Session. Temporary errors back off, any other error ends
// serving, and stop() cuts a backoff wait short through cv_.
Error Server::serve(net::Listener& listener) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)listener.close();
      return errServerStopped();
    }
    // Recorded so stop() can close it and unblock accept.
    listener_ = &listener;
  }
  auto retry = std::chrono::milliseconds(0);
  Error result;
  for (;;) {
    Result<net::ConnPtr> conn = listener.accept();
    if (!conn.ok()) {
      std::unique_lock lock(mu_);
      if (stopped_) {
        break;
      }
      if (!conn.error().temporary()) {
        result = conn.error();
        break;
      }
      retry = retry.count() == 0 ? kFirstRetry
                                 : std::min<std::chrono::milliseconds>(retry * 2, kMaxRetry);
      // A predicate wait returns true once stopped_ is set, so stopping ends serving without
      // sitting out the whole backoff.
      if (cv_.wait_for(lock, retry, [&] { return stopped_; })) {
        break;
      }
      continue;
    }
    // Reset after each success, so the next error starts again at 5 ms.
    retry = std::chrono::milliseconds(0);
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)(*conn)->close();
      break;
    }
    // Under the lock, so that stop() either finds this session when it
    // closes them all, or this code sees the server stopped. The holder
    // carries the connection through the copyable task; if the task never
    // runs, it closes the connection.
    auto holder = std::make_shared<net::ConnPtr>(std::move(*conn));
    loop_->post([this, holder] {
      // Session ids only grow, so a stale id held by a linger timer never matches a newer session.
      uint64_t id = nextSession_++;
      auto* session = new Session(*this, id, std::move(*holder));
      sessions_.emplace(id, session);
      // A failed start closes the session, which hands it to ended for removal and deletion.
      if (Error err = session->start(); !err.ok()) {
        session->close();
      }
    });
  }
  std::lock_guard lock(mu_);
  listener_ = nullptr;
  return result;
}

Session* Server::session(uint64_t id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Server::ended(Session* session) {
  sessions_.erase(session->id_);
  // Deleting the nghttp2 session runs the stream-close callback for every
  // open stream, which ends its handler. Later in this round, so that no
  // callback of the session is still on the stack.
  loop_->defer([session] { delete session; });
}

// Sets stopped_ and closes the listener under the lock, then wakes a serve() waiting on backoff.
// It then has the loop close every session and waits for a deferred signal from that task. Called
// on the loop thread it would wait on itself, hence the assert.
void Server::stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  if (listener_ != nullptr) {
    (void)listener_->close();
  }
  lock.unlock();
  cv_.notify_all();
  assert(!loop_->inLoop() && "stop waits for the loop");
  std::promise<void> done;
  loop_->post([this, &done] {
    // Copied, because each close removes its session from sessions_.
    std::vector<Session*> all;
    for (auto& [id, s] : sessions_) {
      all.push_back(s);
    }
    for (Session* s : all) {
      s->close();
    }
    // Set from a deferred task, after every session in the list has been closed.
    loop_->defer([&done] { done.set_value(); });
  });
  done.get_future().wait();
}

// Reads the map on the loop thread through loop_->call, since sessions_ is touched only there.
size_t Server::connectionsForTest() {
  size_t n = 0;
  loop_->call([&] { n = sessions_.size(); });
  return n;
}

}  // namespace kelvo::h2
