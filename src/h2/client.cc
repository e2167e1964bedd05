#include "h2/client.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <vector>

namespace kelvo::h2 {
namespace {

// One TLS read: with read-ahead, OpenSSL hands over many records at once.
constexpr size_t kReadBuffer = 256 * 1024;
// Reads per wake-up before the other sockets get their turn.
constexpr int kReadsPerRound = 8;
// Framed output waiting for TLS beyond which nothing more is framed.
constexpr size_t kOutputHighWater = 1024 * 1024;
// The connection window we advertise: large, since what bounds memory is
// the held-bytes limit, not this.
constexpr int32_t kConnectionWindow = 64 * 1024 * 1024;

std::string_view view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// The status of a stream the server reset, as gRPC clients map the codes.
Status resetStatus(uint32_t code) {
  Code c;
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
  ClientStream(Client& client, uint64_t serial) : client_(client), serial_(serial), call_(*this) {}

  Client& client_;
  const uint64_t serial_;
  int32_t id_ = -1;  // once submitted
  ClientCall call_;
  std::unique_ptr<ClientStreamHandler> handler_;

  // Sending.
  const char* sendPtr_ = nullptr;
  size_t sendLeft_ = 0;
  bool sendPending_ = false;  // a message given to send() not yet framed
  bool closeSend_ = false;

  // Receiving.
  PrefixReader prefix_;
  size_t messageLeft_ = 0;
  bool inMessage_ = false;
  size_t held_ = 0;  // received and not yet given back to flow control

  // What the server said.
  int httpStatus_ = 0;
  std::optional<int> grpcStatus_;
  std::string grpcMessage_;
  size_t headerBytes_ = 0;

  // A verdict reached on this side: cancelled, past its deadline, refused.
  std::optional<Status> local_;
  Loop::TimerId deadline_ = 0;
  std::optional<Loop::Clock::time_point> deadlineAt_;
  bool ended_ = false;

  void send(const char* data, size_t len);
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
  UnaryHandler(std::string_view request, Client::UnaryDone done) : done_(std::move(done)) {
    framed_.resize(kPrefixSize);
    WritePrefix(framed_.data(), static_cast<uint32_t>(request.size()));
    framed_.append(request);
  }
  void begin(ClientCall& call) {
    call_ = &call;
    call.send(framed_.data(), framed_.size());
    call.closeSend();
  }
  void onMessageBegin(size_t length) override {
    if (++messages_ == 1) {
      response_.reserve(length);
    }
  }
  void onMessageData(const char* data, size_t len) override {
    if (messages_ == 1) {
      response_.append(data, len);
    }
    call_->consume(len);
  }
  void onMessageEnd() override {}
  void onSendDone() override { std::string().swap(framed_); }
  void onEnd(const Status& status) override {
    Status st = status;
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
  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t len, int, void* user);
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source*, void* user);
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

void ClientCall::send(const char* data, size_t len) { stream_.send(data, len); }
void ClientCall::closeSend() { stream_.closeSend(); }
void ClientCall::cancel() { stream_.cancel(); }
void ClientCall::consume(size_t n) { stream_.consume(n); }
Loop& ClientCall::loop() const { return stream_.client_.loop(); }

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

void ClientCall::waitForWindow() {
  if (!stream_.ended_) {
    stream_.client_.waitingWindow_.insert(stream_.serial_);
  }
}

// ---- ClientStream ----------------------------------------------------------

void ClientStream::send(const char* data, size_t len) {
  assert(!sendPending_ && "one message at a time");
  assert(!closeSend_ && "no message after closeSend");
  if (ended_ || local_ || client_.closed_ || id_ < 0) {
    return;
  }
  sendPtr_ = data;
  sendLeft_ = len;
  sendPending_ = true;
  nghttp2_session_resume_data(client_.ng_, id_);
  client_.scheduleFlush();
}

void ClientStream::closeSend() {
  if (closeSend_ || ended_ || client_.closed_ || id_ < 0) {
    return;
  }
  closeSend_ = true;
  nghttp2_session_resume_data(client_.ng_, id_);
  client_.scheduleFlush();
}

void ClientStream::cancel() {
  if (ended_ || local_) {
    return;
  }
  local_ = Status{Code::CANCELLED, "Cancelled"};
  reset();
}

void ClientStream::reset() {
  if (client_.closed_ || id_ < 0) {
    // Nothing on the wire: the end comes later in this round.
    client_.deferFor(serial_, [](Client& c, ClientStream& s) { c.endStream(&s, *s.local_); });
    return;
  }
  nghttp2_submit_rst_stream(client_.ng_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
  client_.scheduleFlush();
}

void ClientStream::consume(size_t n) {
  n = std::min(n, held_);
  if (n == 0 || client_.closed_) {
    return;
  }
  held_ -= n;
  client_.held_ -= n;
  nghttp2_session_consume_stream(client_.ng_, id_, n);
  client_.settleConnectionWindow();
  client_.scheduleFlush();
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
    : loop_(loop),
      conn_(std::move(conn)),
      options_(std::move(options)),
      onClosed_(std::move(closed)),
      self_(std::make_shared<Client*>(this)) {}

Client::~Client() {
  assert(loop_.inLoop());
  if (!closed_) {
    onClosed_ = nullptr;
    close(Error::make("grpc: the client connection is closing"));
  }
  self_.reset();
  if (ng_ != nullptr) {
    nghttp2_session_del(ng_);
  }
}

Error Client::init() {
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) {
    return Error::make("nghttp2: out of memory");
  }
  nghttp2_session_callbacks_set_send_callback(cbs, &Callbacks::send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Callbacks::sendData);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &Callbacks::onFrameNotSent);

  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Received bytes count as consumed only once a handler is done with them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  int rv = nghttp2_session_client_new2(&ng_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    ng_ = nullptr;
    return Error::make(std::string("nghttp2: ") + nghttp2_strerror(rv));
  }

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.maxHeaderListSize},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  in_.reset(new char[kReadBuffer]);
  auto io = loop_.add(conn_->fd(), EPOLLIN, [this](uint32_t events) {
    if (events & EPOLLOUT) {
      if (readWantsWrite_) {
        readWantsWrite_ = false;
        readInput();
      }
      flush();
    }
    if (!closed_ && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
      if (writeWantsRead_) {
        writeWantsRead_ = false;
        flush();
      }
      readInput();
    }
  });
  if (!io.ok()) {
    return io.error();
  }
  io_ = *io;
  flush();
  readInput();  // TLS may already hold what the server sent
  return {};
}

template <class F>
void Client::deferFor(uint64_t serial, F&& task) {
  loop_.defer([weak = std::weak_ptr<Client*>(self_), serial, task = std::forward<F>(task)] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    Client& c = **self;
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
  h->begin(call);
}

ClientCall& Client::stream(std::string_view path, std::unique_ptr<ClientStreamHandler> handler,
                           std::chrono::nanoseconds timeout) {
  auto* s = new ClientStream(*this, nextSerial_++);
  s->handler_ = std::move(handler);
  streams_.emplace(s->serial_, s);
  if (closed_) {
    s->local_ = Status{Code::UNAVAILABLE, closeReason_.text()};
    s->reset();
    return s->call_;
  }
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
  int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), &provider, nullptr);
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
    s->deadline_ = loop_.after(timeout, [this, serial = s->serial_] {
      ClientStream* st = streamBySerial(serial);
      if (st == nullptr || st->ended_) {
        return;
      }
      st->deadline_ = 0;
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
  if (s->held_ > 0) {
    // The stream's window is gone with it; its bytes go back to the
    // connection's.
    held_ -= s->held_;
    s->held_ = 0;
    if (!closed_) {
      settleConnectionWindow();
    }
  }
  waitingWindow_.erase(s->serial_);
  streams_.erase(s->serial_);
  if (s->id_ >= 0) {
    byId_.erase(s->id_);
  }
  delete s;
}

void Client::close(Error why) {
  if (closed_) {
    return;
  }
  closed_ = true;
  closeReason_ = why;
  if (io_ != 0) {
    loop_.remove(io_);
    io_ = 0;
  }
  (void)conn_->close();
  // Every call ends now, each while its stream still exists.
  std::vector<ClientStream*> all;
  for (auto& [serial, s] : streams_) {
    all.push_back(s);
  }
  for (ClientStream* s : all) {
    endStream(s, Status{Code::UNAVAILABLE, why.text()});
  }
  if (onClosed_) {
    loop_.defer([weak = std::weak_ptr<Client*>(self_)] {
      if (auto self = weak.lock()) {
        Client& c = **self;
        Closed cb = std::move(c.onClosed_);
        c.onClosed_ = nullptr;
        if (cb) {
          cb(c.closeReason_);
        }
      }
    });
  }
}

void Client::readInput() {
  if (closed_) {
    return;
  }
  // Reading goes on while our output waits: the server pauses its reading
  // while its own output is unread, so if both sides waited for the other
  // to read, a stream busy both ways would stall for good. What reading
  // makes us send meanwhile is small (acknowledgements, window updates),
  // and nghttp2 bounds the acknowledgements it queues.
  for (int i = 0; i < kReadsPerRound; ++i) {
    net::TryResult r = conn_->tryRead(in_.get(), kReadBuffer);
    if (r.n > 0) {
      ssize_t used =
          nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(in_.get()), r.n);
      if (used < 0) {
        // A protocol error: nghttp2 has queued a GOAWAY saying which.
        flush();
        close(Error::make(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used))));
        return;
      }
      if (closed_) {
        return;
      }
      continue;
    }
    if (!r.err.ok()) {
      close(r.err.wrap("connection closed"));
      return;
    }
    if (r.wait != 0) {
      readWantsWrite_ = r.wait == POLLOUT;
      updateInterest();
      flush();
      return;
    }
  }
  // More may be waiting inside TLS, where the socket cannot tell. Posted,
  // not deferred: the other sockets get their turn first.
  if (!readPosted_) {
    readPosted_ = true;
    loop_.post([weak = std::weak_ptr<Client*>(self_)] {
      if (auto self = weak.lock()) {
        (*self)->readPosted_ = false;
        (*self)->readInput();
      }
    });
  }
  flush();
}

void Client::scheduleFlush() {
  if (flushScheduled_ || closed_) {
    return;
  }
  flushScheduled_ = true;
  loop_.defer([weak = std::weak_ptr<Client*>(self_)] {
    if (auto self = weak.lock()) {
      (*self)->flushScheduled_ = false;
      (*self)->flush();
    }
  });
}

void Client::flush() {
  if (closed_) {
    return;
  }
  for (;;) {
    while (out_.size() - outOff_ < kOutputHighWater && nghttp2_session_want_write(ng_)) {
      size_t before = out_.size();
      int rv = nghttp2_session_send(ng_);
      if (rv != 0) {
        close(Error::make(std::string("http2: ") + nghttp2_strerror(rv)));
        return;
      }
      if (out_.size() == before) {
        break;
      }
    }
    if (closed_) {
      return;
    }
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      break;
    }
    net::TryResult w = conn_->tryWrite(out_.data() + outOff_, out_.size() - outOff_);
    outOff_ += w.n;
    if (!w.err.ok()) {
      close(w.err.wrap("connection closed"));
      return;
    }
    if (w.wait != 0) {
      writeWantsRead_ = w.wait == POLLIN;
      break;
    }
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
    }
  }
  if (outOff_ == out_.size() && !nghttp2_session_want_write(ng_) &&
      !nghttp2_session_want_read(ng_)) {
    // The server sent GOAWAY and the last call is over.
    close(Error::make("grpc: the connection is closing (GOAWAY)"));
    return;
  }
  updateInterest();
}

void Client::updateInterest() {
  if (closed_) {
    return;
  }
  const bool pendingOut = outOff_ < out_.size();
  uint32_t events = 0;
  if (!readWantsWrite_) {
    events |= EPOLLIN;
  }
  if (readWantsWrite_ || (pendingOut && !writeWantsRead_)) {
    events |= EPOLLOUT;
  }
  if (pendingOut && writeWantsRead_) {
    events |= EPOLLIN;
  }
  loop_.modify(io_, events);
}

void Client::settleConnectionWindow() {
  size_t keep = held_ > options_.maxHeldBytes ? held_ - options_.maxHeldBytes : 0;
  if (owed_ > keep) {
    nghttp2_session_consume_connection(ng_, owed_ - keep);
    owed_ = keep;
  }
}

void Client::refuse(ClientStream& s, Status status) {
  if (s.local_ || s.ended_) {
    return;
  }
  s.local_ = std::move(status);
  s.reset();
}

void Client::onData(ClientStream& s, const char* data, size_t len) {
  s.held_ += len;
  held_ += len;
  owed_ += len;
  settleConnectionWindow();
  if (s.local_ || s.ended_) {
    // Nobody will read these; give them back at once.
    s.consume(len);
    return;
  }
  while (len > 0 && !s.local_) {
    if (!s.inMessage_) {
      size_t took = s.prefix_.feed(data, len);
      data += took;
      len -= took;
      s.consume(took);
      if (!s.prefix_.done()) {
        return;
      }
      const bool compressed = s.prefix_.compressed();
      const size_t length = s.prefix_.length();
      s.prefix_.reset();
      if (compressed) {
        refuse(s, Status{Code::INTERNAL,
                         "grpc: compressed message received, but no compression was asked for"});
        break;
      }
      if (length > kMaxReceiveMessage) {
        refuse(s, Status{Code::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                                       std::to_string(length) + " vs. " +
                                                       std::to_string(kMaxReceiveMessage) + ")"});
        break;
      }
      s.inMessage_ = true;
      s.messageLeft_ = length;
      s.handler_->onMessageBegin(length);
    }
    if (s.local_) {
      break;
    }
    size_t take = std::min(len, s.messageLeft_);
    if (take > 0) {
      s.handler_->onMessageData(data, take);
      data += take;
      len -= take;
      s.messageLeft_ -= take;
    }
    if (s.messageLeft_ == 0 && !s.local_) {
      s.inMessage_ = false;
      s.handler_->onMessageEnd();
    }
  }
  if (s.local_) {
    // What follows in this chunk will never be read.
    s.consume(s.held_);
  }
}

// ---- nghttp2 callbacks -----------------------------------------------------

ssize_t Client::Callbacks::send(nghttp2_session*, const uint8_t* data, size_t len, int,
                                void* user) {
  auto* self = static_cast<Client*>(user);
  if (self->out_.size() - self->outOff_ >= kOutputHighWater) {
    return NGHTTP2_ERR_WOULDBLOCK;
  }
  self->out_.append(reinterpret_cast<const char*>(data), len);
  return static_cast<ssize_t>(len);
}

int Client::Callbacks::sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                                size_t length, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Client*>(user);
  if (self->out_.size() - self->outOff_ >= kOutputHighWater) {
    return NGHTTP2_ERR_WOULDBLOCK;
  }
  ClientStream* s = self->streamOf(frame->hd.stream_id);
  self->out_.append(reinterpret_cast<const char*>(framehd), 9);
  size_t pad = frame->data.padlen;
  if (pad > 0) {
    self->out_.push_back(static_cast<char>(pad - 1));
  }
  if (s != nullptr && length > 0) {
    self->out_.append(s->sendPtr_, length);
    s->sendPtr_ += length;
    s->sendLeft_ -= length;
    if (s->sendLeft_ == 0 && s->sendPending_) {
      s->sendPending_ = false;
      self->deferFor(s->serial_, [](Client& c, ClientStream& st) {
        if (st.handler_) {
          st.handler_->onSendDone();
          c.scheduleFlush();
        }
      });
    }
  }
  if (pad > 1) {
    self->out_.append(pad - 1, '\0');
  }
  return 0;
}

ssize_t Client::Callbacks::readData(nghttp2_session*, int32_t id, uint8_t*, size_t length,
                                    uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Client*>(user);
  ClientStream* s = self->streamOf(id);
  if (s == nullptr) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (s->sendLeft_ > 0) {
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(length, s->sendLeft_));
  }
  if (s->closeSend_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

int Client::Callbacks::onHeader(nghttp2_session* ng, const nghttp2_frame* frame,
                                const uint8_t* name, size_t namelen, const uint8_t* value,
                                size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Client*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) {
    return 0;
  }
  ClientStream* s = self->streamOf(frame->hd.stream_id);
  if (s == nullptr || s->local_) {
    return 0;
  }
  s->headerBytes_ += namelen + valuelen + 32;
  if (s->headerBytes_ > self->options_.maxHeaderListSize) {
    s->local_ = Status{Code::INTERNAL, "grpc: response header list too large"};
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
  auto* self = static_cast<Client*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      ClientStream* s = self->streamOf(frame->hd.stream_id);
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
  auto* self = static_cast<Client*>(user);
  ClientStream* s = self->streamOf(id);
  if (s == nullptr) {
    nghttp2_session_consume(ng, id, len);
    return 0;
  }
  self->onData(*s, reinterpret_cast<const char*>(data), len);
  return 0;
}

int Client::Callbacks::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* self = static_cast<Client*>(user);
  ClientStream* s = self->streamOf(id);
  if (s == nullptr) {
    return 0;
  }
  Status st;
  if (s->local_) {
    st = *s->local_;
  } else if (s->grpcStatus_) {
    st = Status{static_cast<Code>(*s->grpcStatus_), s->grpcMessage_};
    if (st.ok() && (s->inMessage_ || s->prefix_.partial())) {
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
  auto* self = static_cast<Client*>(user);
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
