/*
 * Implements a gRPC client over one HTTP/2 connection, driven by nghttp2 on the loop.
 * Client::stream creates a ClientStream and indexes it by serial in streams_ and, once nghttp2
 * gives it an id, by id in byId_. Its ClientCall is the handle callers use to send, close, cancel
 * and give back received bytes. nghttp2's callbacks route headers, data and closes to the stream
 * by id. Data goes through the stream's MessageReader to its handler, and a close settles one
 * Status that endStream gives the handler before deleting the stream. Work that must not run
 * inside a callback is put off with deferFor.
 */
#include "h2/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <vector>

#include "h2/header.h"

namespace kelvo::h2 {
namespace {

// The status of a stream the server reset, as gRPC clients map the codes.
Status resetStatus(uint32_t code) {
  Code c;
  // For example NGHTTP2_CANCEL becomes CANCELLED; any code not listed, PROTOCOL_ERROR among them,
  // becomes INTERNAL.
  switch (code) {
    case NGHTTP2_REFUSED_STREAM:
      c = Code::UNAVAILABLE;
      break;
    case NGHTTP2_CANCEL:
      c = Code::CANCELLED;
      break;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      c = Code::RESOURCE_EXHAUSTED;
      break;
    default:
      c = Code::INTERNAL;
      break;
  }
  return Status{c, "stream terminated by RST_STREAM with error code: " + std::to_string(code)};
}

// The status of a response without grpc-status, from its HTTP status.
Status httpStatus(int status) {
  Code c;
  // 429 and 502 to 504 become UNAVAILABLE; any other value, including 0 when no :status was read,
  // becomes UNKNOWN.
  switch (status) {
    case 400:
      c = Code::INTERNAL;
      break;
    case 404:
      c = Code::UNIMPLEMENTED;
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      c = Code::UNAVAILABLE;
      break;
    default:
      c = Code::UNKNOWN;
      break;
  }
  return Status{c, "unexpected HTTP status code received from server: " + std::to_string(status)};
}

std::optional<int> parseCode(std::string_view v) {
  // Only one to three decimal digits are accepted, so n cannot overflow. "200" gives 200, while
  // "", "2a", "-1" and "1000" give nullopt.
  if (v.empty() || v.size() > 3) {
    return std::nullopt;
  }
  int n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') {
      return std::nullopt;
    }
    n = n * 10 + (ch - '0');
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------

class ClientStream {
 public:
  // call_ refers back to this stream, so a ClientCall is valid only until endStream deletes the
  // stream.
  ClientStream(Client& client, uint64_t serial) : client_(client), serial_(serial), call_(*this) {}

  Client& client_;
  // Taken from nextSerial_++, so serials are never reused. Deferred work looks streams up by
  // serial because id_ may still be -1.
  const uint64_t serial_;
  int32_t id_ = -1;  // once submitted
  ClientCall call_;
  std::unique_ptr<ClientStreamHandler> handler_;

  // Sending.
  OutgoingMessage out_;
  bool closeSend_ = false;

  // Receiving.
  MessageReader reader_;
  // Every byte counted here goes back once, through consume or through forgotten in endStream.
  size_t held_ = 0;  // received and not yet given back to flow control

  // What the server said.
  int httpStatus_ = 0;
  std::optional<int> grpcStatus_;
  std::string grpcMessage_;
  // Counts every HEADERS frame of the stream, headers and trailers alike, weighing each field as
  // name plus value plus 32.
  size_t headerBytes_ = 0;

  // A verdict reached on this side: cancelled, past its deadline, refused.
  std::optional<Status> local_;
  Loop::TimerId deadline_ = 0;
  // Kept so that onStreamClose can tell a reset that came from the server's own timer after the
  // deadline.
  std::optional<Loop::Clock::time_point> deadlineAt_;
  bool ended_ = false;
  // Whether the serial is already in the client's batch_, so each stream gets one onDataBatchEnd
  // per input batch.
  bool inBatch_ = false;

  void send(const char* data, size_t len, bool inPlace);
  void closeSend();
  void cancel();
  void consume(size_t n);
  // Resets the stream with CANCEL, or ends it at once when nghttp2 never
  // had it.
  void reset();
};

// The handler of a unary call: one request, one response.
class UnaryHandler final : public ClientStreamHandler {
 public:
  // framed_ holds the kPrefixSize-byte prefix followed by the request; a 10-byte request gives
  // kPrefixSize + 10 bytes.
  UnaryHandler(std::string_view request, Client::UnaryDone done) : done_(std::move(done)) {
    framed_.resize(kPrefixSize);
    WritePrefix(framed_.data(), static_cast<uint32_t>(request.size()));
    framed_.append(request);
  }
  void begin(ClientCall& call) {
    call_ = &call;
    // framed_ is kept until onSendDone, and closeSend follows at once because a unary call has one
    // request message.
    call.send(framed_.data(), framed_.size());
    call.closeSend();
  }
  void onMessageBegin(size_t length) override {
    // Only the first message's length reserves space; later messages are counted only to fail the
    // call.
    if (++messages_ == 1) {
      response_.reserve(length);
    }
  }
  void onMessageData(const char* data, size_t len) override {
    if (messages_ == 1) {
      response_.append(data, len);
    }
    // Each chunk is given back at once, even past the first message, so flow control never stalls
    // a unary call.
    call_->consume(len);
  }
  void onMessageEnd() override {}
  void onSendDone() override { std::string().swap(framed_); }
  void onEnd(const Status& status) override {
    Status st = status;
    // A stream that ended OK with zero or two or more messages becomes INTERNAL, and any failure
    // hands done_ an empty response.
    if (st.ok() && messages_ != 1) {
      st = Status{Code::INTERNAL, messages_ == 0
                                      ? "cardinality violation: received no response message"
                                      : "cardinality violation: received more than one response "
                                        "message"};
    }
    if (!st.ok()) {
      response_.clear();
    }
    if (done_) {
      done_(std::move(st), std::move(response_));
    }
  }

 private:
  ClientCall* call_ = nullptr;
  std::string framed_;
  std::string response_;
  int messages_ = 0;
  Client::UnaryDone done_;
};

// nghttp2's callbacks, with access to the client.
struct Client::Callbacks {
  // Their user data is the transport.
  static Client& of(void* user) { return static_cast<Client&>(*static_cast<Transport*>(user)); }
  static ssize_t readData(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int error, void* user);
};

// ---- ClientCall ------------------------------------------------------------

void ClientCall::send(const char* data, size_t len) { stream_.send(data, len, false); }

void ClientCall::sendInPlace(char* data, size_t len) { stream_.send(data, len, true); }
void ClientCall::closeSend() { stream_.closeSend(); }
void ClientCall::cancel() { stream_.cancel(); }
void ClientCall::consume(size_t n) { stream_.consume(n); }
Loop& ClientCall::loop() const { return stream_.client_.loop(); }

// Returns the smaller of the stream's and the connection's send windows, never below 0. A stream
// window of 65535 and a connection window of 10000 give 10000; 0 comes back after the end, after
// close, or with no id.
size_t ClientCall::sendWindow() const {
  Client& c = stream_.client_;
  if (c.closed_ || stream_.id_ < 0 || stream_.ended_) {
    return 0;
  }
  int32_t s = nghttp2_session_get_stream_remote_window_size(c.ng_, stream_.id_);
  if (s < 0) {
    // Submitted but not yet on the wire, so nghttp2 has no stream to ask:
    // it opens with the server's initial window, and what is sent before
    // waits behind its HEADERS. Reporting 0 here would wait for a window
    // update that never comes for a stream that has sent nothing.
    s = static_cast<int32_t>(
        nghttp2_session_get_remote_settings(c.ng_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
  }
  int32_t w = nghttp2_session_get_remote_window_size(c.ng_);
  return static_cast<size_t>(std::max(0, std::min(s, w)));
}

// The registration is one-shot: onFrameRecv removes the serial when it schedules onWindow, so a
// handler that still lacks room must call again.
void ClientCall::waitForWindow() {
  if (!stream_.ended_) {
    stream_.client_.waitingWindow_.insert(stream_.serial_);
  }
}

// ---- ClientStream ----------------------------------------------------------

void ClientStream::send(const char* data, size_t len, bool inPlace) {
  assert(!out_.pending && "one message at a time");
  assert(!closeSend_ && "no message after closeSend");
  // A message is dropped without a word when the stream ended, has a local verdict, the connection
  // closed, or it was never submitted.
  if (ended_ || local_ || client_.closed_ || id_ < 0) {
    return;
  }
  out_.start(data, len, inPlace);
  // readData answered DEFERRED while there was nothing to send; without resuming, nghttp2 would
  // never ask for these bytes.
  nghttp2_session_resume_data(client_.ng_, id_);
  client_.scheduleFlush();
}

void ClientStream::closeSend() {
  if (closeSend_ || ended_ || client_.closed_ || id_ < 0) {
    return;
  }
  closeSend_ = true;
  // Resumes for the same reason; readData then reports EOF once out_ has nothing left.
  nghttp2_session_resume_data(client_.ng_, id_);
  client_.scheduleFlush();
}

void ClientStream::cancel() {
  // The first verdict stays; cancelling an ended or already judged stream does nothing.
  if (ended_ || local_) {
    return;
  }
  local_ = Status{Code::CANCELLED, "Cancelled"};
  reset();
}

void ClientStream::reset() {
  // With no id or a closed connection no close callback will ever come, so the end is scheduled by
  // serial. Each caller sets local_ before reset, which the lambda depends on.
  if (client_.closed_ || id_ < 0) {
    // Nothing on the wire: the end comes later in this round.
    client_.deferFor(serial_, [](Client& c, ClientStream& s) { c.endStream(&s, *s.local_); });
    return;
  }
  // The stream's end then comes through onStreamClose, which reports local_.
  nghttp2_submit_rst_stream(client_.ng_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
  client_.scheduleFlush();
}

void ClientStream::consume(size_t n) {
  // Clamped to held_, so giving back too much or twice is harmless: 100 held and 150 consumed
  // gives back 100.
  n = std::min(n, held_);
  if (n == 0 || client_.closed_) {
    return;
  }
  held_ -= n;
  client_.released(id_, n);
}

// ---- Client ----------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::start(Loop& loop, net::ConnPtr conn, ClientOptions options,
                                              Closed closed) {
  assert(loop.inLoop());
  std::unique_ptr<Client> c(
      new Client(loop, std::move(conn), std::move(options), std::move(closed)));
  if (Error err = c->init(); !err.ok()) {
    return err.wrap("h2 client");
  }
  return c;
}

Client::Client(Loop& loop, net::ConnPtr conn, ClientOptions options, Closed closed)
    : Transport(loop, std::move(conn), options.maxHeldBytes, /*pauseWhileBackedUp=*/false),
      options_(std::move(options)),
      onClosed_(std::move(closed)) {}

Client::~Client() {
  assert(loop_.inLoop());
  // onClosed_ is dropped first so that no owner callback is queued for a client that is being
  // destroyed; every call still ends inside close.
  if (!closed_) {
    onClosed_ = nullptr;
    close(Error::make("grpc: the client connection is closing"));
  }
  deleteSession();
}

Error Client::init() {
  Error err = createSession(Role::kClient, [](nghttp2_session_callbacks* cbs, nghttp2_option*) {
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &Callbacks::onFrameNotSent);
  });
  if (!err.ok()) {
    return err;
  }

  // Push is turned off; the window and header limit come from options. onHeader enforces the same
  // header limit itself as well.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.maxHeaderListSize},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  return startIo();
}

template <class F>
void Client::deferFor(uint64_t serial, F&& task) {
  // The task runs only if the client still exists, the serial still names a stream, and that
  // stream has not ended.
  deferIfAlive([serial, task = std::forward<F>(task)](Transport& t) {
    Client& c = static_cast<Client&>(t);
    if (ClientStream* s = c.streamBySerial(serial); s != nullptr && !s->ended_) {
      task(c, *s);
    }
  });
}

void Client::unary(std::string_view path, std::string_view request, UnaryDone done,
                   std::chrono::nanoseconds timeout) {
  auto handler = std::make_unique<UnaryHandler>(request, std::move(done));
  UnaryHandler* h = handler.get();
  ClientCall& call = stream(path, std::move(handler), timeout);
  // begin runs after stream() returns, so the call exists; on a closed client, its send and
  // closeSend do nothing and the end arrives later in the round.
  h->begin(call);
}

ClientCall& Client::stream(std::string_view path, std::unique_ptr<ClientStreamHandler> handler,
                           std::chrono::nanoseconds timeout) {
  // The raw pointer is owned through streams_ until endStream deletes it.
  auto* s = new ClientStream(*this, nextSerial_++);
  s->handler_ = std::move(handler);
  streams_.emplace(s->serial_, s);
  // On a closed client the handler learns UNAVAILABLE with the close reason later in the round,
  // never inside this call.
  if (closed_) {
    s->local_ = Status{Code::UNAVAILABLE, closeReason_.text()};
    s->reset();
    return s->call_;
  }
  // A zero or negative timeout sends no grpc-timeout header and starts no deadline timer.
  std::string grpcTimeout = timeout.count() > 0 ? FormatTimeout(timeout) : "";
  std::vector<nghttp2_nv> nva = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", path),
      header(":authority", options_.authority),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
      header("user-agent", "kelvo-h2"),
  };
  if (!grpcTimeout.empty()) {
    nva.push_back(header("grpc-timeout", grpcTimeout));
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::readData;
  // The data provider makes the body a stream fed by readData, which defers until the caller
  // sends.
  int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  // A failed submit never enters byId_; the stream still ends through reset's deferred path.
  if (id < 0) {
    s->local_ = Status{Code::UNAVAILABLE,
                       std::string("grpc: cannot start a stream: ") + nghttp2_strerror(id)};
    s->reset();
    return s->call_;
  }
  s->id_ = id;
  byId_.emplace(id, s);
  if (timeout.count() > 0) {
    s->deadlineAt_ = loop_.now() + timeout;
    // The timer captures the serial, not the pointer, because the stream may be gone when it
    // fires; endStream also cancels it.
    s->deadline_ = loop_.after(timeout, [this, serial = s->serial_] {
      ClientStream* st = streamBySerial(serial);
      if (st == nullptr || st->ended_) {
        return;
      }
      st->deadline_ = 0;
      // A verdict already reached, such as a cancel, keeps its own status.
      if (!st->local_) {
        st->local_ = Status{Code::DEADLINE_EXCEEDED, "Deadline Exceeded"};
        st->reset();
      }
    });
  }
  scheduleFlush();
  return s->call_;
}

ClientStream* Client::streamOf(int32_t id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

ClientStream* Client::streamBySerial(uint64_t serial) {
  auto it = streams_.find(serial);
  return it == streams_.end() ? nullptr : it->second;
}

// The handler runs once, with local_ ahead of the given status, and any exception it throws is
// swallowed. The stream is then removed from every index and deleted, so `s` is invalid after this
// call.
void Client::endStream(ClientStream* s, Status status) {
  if (!s->ended_) {
    s->ended_ = true;
    if (s->deadline_ != 0) {
      loop_.cancel(s->deadline_);
      s->deadline_ = 0;
    }
    if (s->handler_) {
      try {
        s->handler_->onEnd(s->local_ ? *s->local_ : status);
      } catch (...) {
        // The call is over already; nobody is left to tell.
      }
      s->handler_.reset();
    }
  }
  // Bytes still held are returned through forgotten, since the stream's window no longer exists.
  if (s->held_ > 0) {
    // The stream's window is gone with it; its bytes go back to the
    // connection's.
    forgotten(s->held_);
    s->held_ = 0;
  }
  waitingWindow_.erase(s->serial_);
  streams_.erase(s->serial_);
  if (s->id_ >= 0) {
    byId_.erase(s->id_);
  }
  delete s;
}

// Runs only once. Calls end from a snapshot because endStream erases from streams_ while they are
// walked; the owner's callback runs later in the round, only if the client still exists.
void Client::close(Error why) {
  if (closed_) {
    return;
  }
  closed_ = true;
  closeReason_ = why;
  closeConnection();
  // Every call ends now, each while its stream still exists.
  std::vector<ClientStream*> all;
  for (auto& [serial, s] : streams_) {
    all.push_back(s);
  }
  for (ClientStream* s : all) {
    endStream(s, Status{Code::UNAVAILABLE, why.text()});
  }
  if (onClosed_) {
    deferIfAlive([](Transport& t) {
      Client& c = static_cast<Client&>(t);
      Closed cb = std::move(c.onClosed_);
      c.onClosed_ = nullptr;
      if (cb) {
        cb(c.closeReason_);
      }
    });
  }
}

// A transport end without an error is read as the server's GOAWAY.
void Client::ended(Error why) {
  close(why.ok() ? Error::make("grpc: the connection is closing (GOAWAY)") : std::move(why));
}

// Looks up the stream for nghttp2's NO_COPY send of `length` bytes. When out_.take reports the
// message fully taken, the handler's onSendDone is scheduled for later in the round; an unknown id
// returns false.
bool Client::takePayload(int32_t id, size_t length, const char*& data, bool& inPlace) {
  ClientStream* s = streamOf(id);
  if (s == nullptr) {
    return false;
  }
  inPlace = s->out_.inPlace;
  if (s->out_.take(length, data)) {
    deferFor(s->serial_, [](Client& c, ClientStream& st) {
      if (st.handler_) {
        st.handler_->onSendDone();
        c.scheduleFlush();
      }
    });
  }
  return true;
}

void Client::refuse(ClientStream& s, Status status) {
  // The first verdict wins; the stream is then reset with CANCEL, or ended in the round if it
  // never reached the wire.
  if (s.local_ || s.ended_) {
    return;
  }
  s.local_ = std::move(status);
  s.reset();
}

void Client::inputDone() {
  std::vector<uint64_t> serials;
  // Swapping first gives streams that get data while handlers run a fresh batch; streams that
  // ended meanwhile are skipped.
  serials.swap(batch_);
  for (uint64_t serial : serials) {
    ClientStream* s = streamBySerial(serial);
    if (s != nullptr) {
      s->inBatch_ = false;
      if (!s->ended_) {
        s->handler_->onDataBatchEnd();
      }
    }
  }
}

void Client::onData(ClientStream& s, const char* data, size_t len) {
  // The bytes are counted as held before anything else, so even data that is dropped goes back
  // through consume.
  s.held_ += len;
  received(len);
  if (s.local_ || s.ended_) {
    // Nobody will read these; give them back at once.
    s.consume(len);
    return;
  }
  struct Sink {
    Client& client;
    ClientStream& s;
    // Lets the reader stop feeding after a refusal made inside begin.
    bool stopped() const { return s.local_.has_value(); }
    void prefix(size_t n) { s.consume(n); }
    bool begin(bool compressed, size_t length) {
      if (compressed) {
        client.refuse(s, Status{Code::INTERNAL,
                                "grpc: compressed message received, but no compression was "
                                "asked for"});
        return false;
      }
      // An oversized length is refused before any of its bytes reach the handler.
      if (length > kMaxReceiveMessage) {
        client.refuse(s, MessageTooLarge(length));
        return false;
      }
      s.handler_->onMessageBegin(length);
      return true;
    }
    void data(const char* p, size_t n) {
      if (!s.inBatch_) {
        s.inBatch_ = true;
        client.batch_.push_back(s.serial_);
      }
      s.handler_->onMessageData(p, n);
    }
    void end() { s.handler_->onMessageEnd(); }
  } sink{*this, s};
  s.reader_.feed(data, len, sink);
  if (s.local_) {
    // What follows in this chunk will never be read.
    s.consume(s.held_);
  }
}

// ---- nghttp2 callbacks -----------------------------------------------------

ssize_t Client::Callbacks::readData(nghttp2_session*, int32_t id, uint8_t*, size_t length,
                                    uint32_t* flags, nghttp2_data_source*, void* user) {
  Client* self = &of(user);
  ClientStream* s = self->streamOf(id);
  if (s == nullptr) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // With NO_COPY nghttp2 fetches the bytes later through takePayload; each call offers at most
  // `length`, so 40000 left with a length of 16384 gives 16384.
  if (s->out_.left > 0) {
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(length, s->out_.left));
  }
  // A zero-length EOF ends the request half only after every queued byte has gone out.
  if (s->closeSend_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // Waits until send or closeSend resumes the stream.
  return NGHTTP2_ERR_DEFERRED;
}

int Client::Callbacks::onHeader(nghttp2_session* ng, const nghttp2_frame* frame,
                                const uint8_t* name, size_t namelen, const uint8_t* value,
                                size_t valuelen, uint8_t, void* user) {
  Client* self = &of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) {
    return 0;
  }
  ClientStream* s = self->streamOf(frame->hd.stream_id);
  if (s == nullptr || s->local_) {
    return 0;
  }
  // For example "grpc-status: 0" adds 11 + 1 + 32 = 44 bytes to the count.
  s->headerBytes_ += namelen + valuelen + 32;
  if (s->headerBytes_ > self->options_.maxHeaderListSize) {
    s->local_ = Status{Code::INTERNAL, "grpc: response header list too large"};
    // The stream has an id and a live session here, so RST_STREAM is submitted directly instead of
    // through reset.
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
    return 0;
  }
  std::string_view n = view(name, namelen), v = view(value, valuelen);
  if (n == ":status") {
    s->httpStatus_ = parseCode(v).value_or(0);
  } else if (n == "grpc-status") {
    // A value that is not a number reads as UNKNOWN, as gRPC has it.
    s->grpcStatus_ = parseCode(v).value_or(static_cast<int>(Code::UNKNOWN));
  } else if (n == "grpc-message") {
    s->grpcMessage_ = PercentDecode(v);
  }
  return 0;
}

int Client::Callbacks::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Client* self = &of(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      ClientStream* s = self->streamOf(frame->hd.stream_id);
      // A trailers-only answer with grpc-status, or a 200, is accepted; a 503 without grpc-status
      // becomes UNAVAILABLE and resets the stream.
      if (s != nullptr && !s->local_ && frame->headers.cat == NGHTTP2_HCAT_RESPONSE &&
          !s->grpcStatus_ && s->httpStatus_ != 200) {
        // Not a gRPC answer: nothing more of it will be read.
        s->local_ = httpStatus(s->httpStatus_);
        s->reset();
      }
      break;
    }
    case NGHTTP2_SETTINGS:
    case NGHTTP2_WINDOW_UPDATE: {
      // Waiters are collected first because waitingWindow_ is erased from inside the loop.
      // SETTINGS frames carry stream id 0, so they wake every waiter, as a connection-level
      // WINDOW_UPDATE does.
      std::vector<uint64_t> serials;
      for (uint64_t serial : self->waitingWindow_) {
        ClientStream* s = self->streamBySerial(serial);
        if (s != nullptr && (frame->hd.stream_id == 0 || frame->hd.stream_id == s->id_)) {
          serials.push_back(serial);
        }
      }
      for (uint64_t serial : serials) {
        self->waitingWindow_.erase(serial);
        self->deferFor(serial, [](Client& c, ClientStream& st) {
          if (st.handler_) {
            st.handler_->onWindow();
            c.scheduleFlush();
          }
        });
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

int Client::Callbacks::onDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data,
                                   size_t len, void* user) {
  Client* self = &of(user);
  ClientStream* s = self->streamOf(id);
  if (s == nullptr) {
    // Data for an unknown stream is given back at once, so the connection's window does not shrink
    // for good.
    nghttp2_session_consume(ng, id, len);
    return 0;
  }
  self->onData(*s, reinterpret_cast<const char*>(data), len);
  return 0;
}

int Client::Callbacks::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  Client* self = &of(user);
  ClientStream* s = self->streamOf(id);
  if (s == nullptr) {
    return 0;
  }
  // Precedence: a local verdict, then grpc-status (OK becomes INTERNAL if a message was cut off),
  // then a passed deadline, then the reset code, then a non-200 HTTP status, and last missing
  // trailers.
  Status st;
  if (s->local_) {
    st = *s->local_;
  } else if (s->grpcStatus_) {
    st = Status{static_cast<Code>(*s->grpcStatus_), s->grpcMessage_};
    if (st.ok() && s->reader_.partial()) {
      st = Status{Code::INTERNAL, "grpc: the server ended the stream inside a message"};
    }
  } else if (s->deadlineAt_ && self->loop_.now() >= *s->deadlineAt_) {
    // The server's timer, started after ours, may reset the stream before
    // ours fires, and its status may not make it out before the reset.
    st = Status{Code::DEADLINE_EXCEEDED, "Deadline Exceeded"};
  } else if (code != NGHTTP2_NO_ERROR) {
    st = resetStatus(code);
  } else if (s->httpStatus_ != 0 && s->httpStatus_ != 200) {
    st = httpStatus(s->httpStatus_);
  } else {
    st = Status{Code::INTERNAL, "grpc: the server closed the stream without sending trailers"};
  }
  self->endStream(s, std::move(st));
  return 0;
}

int Client::Callbacks::onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int error,
                                      void* user) {
  Client* self = &of(user);
  // Only request HEADERS matter here: a stream whose request never went out will get no close
  // callback.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  // A request that never went out (the server's GOAWAY came first, or it
  // was reset while queued) never opens a stream that could close.
  if (ClientStream* s = self->streamOf(frame->hd.stream_id)) {
    self->endStream(s, Status{Code::UNAVAILABLE, std::string("grpc: the stream did not start: ") +
                                                     nghttp2_strerror(error)});
  }
  return 0;
}

}  // namespace kelvo::h2
