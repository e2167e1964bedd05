#include "h2/transport.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "net/tls.h"

namespace kelvo::h2 {
namespace {

// One TLS read: with read-ahead, OpenSSL hands over many records at once,
// up to all that the connection read ahead. Streams pass on what one read
// brought them before the next read reuses the buffer, so the larger it is,
// the larger each stream's writes: four busy streams sharing 256 KiB wrote
// 64 KiB at a time, a system call and a wake-up of the reader each.
constexpr size_t kReadBuffer = net::kManyStreamsReadAhead;
// Reads per wake-up before the other sockets get their turn: about 2 MiB.
constexpr int kReadsPerRound = 2;
// Framed output waiting for TLS beyond which nothing more is framed.
constexpr size_t kOutputHighWater = 1024 * 1024;
// The connection window we advertise: large, since what bounds memory is
// the held-bytes limit, not this.
constexpr int32_t kConnectionWindow = 64 * 1024 * 1024;
// The most plaintext one TLS record carries.
constexpr size_t kRecordPayload = 16384;
// An HTTP/2 frame header: the room a message sent in place leaves for it.
constexpr size_t kFrameHeader = kFrameHeaderRoom;

// The transports of this thread by token. Work left for later finds its
// transport here, or nothing once it is gone; a token is never reused. Per
// thread, as every transport lives on its loop's thread; looked up rather
// than guarded by a shared pointer, so that a deferred flush fits in the
// task without an allocation.
std::unordered_map<uint64_t, Transport*>& liveTransports() {
  thread_local std::unordered_map<uint64_t, Transport*> live;
  return live;
}

uint64_t nextToken() {
  thread_local uint64_t next = 1;
  return next++;
}

Error nghttp2Error(int code) {
  return Error::make(std::string("http2: ") + nghttp2_strerror(code));
}

}  // namespace

struct Transport::Callbacks {
  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    auto* t = static_cast<Transport*>(user);
    if (t->backedUp()) {
      return NGHTTP2_ERR_WOULDBLOCK;
    }
    t->out_.append(reinterpret_cast<const char*>(data), len);
    t->framed_ += len;
    return static_cast<ssize_t>(len);
  }

  // A full DATA frame with its header fills whole TLS records, so that a
  // frame written in place makes no short record of its own.
  static ssize_t dataLength(nghttp2_session*, uint8_t, int32_t, int32_t sessionWindow,
                            int32_t streamWindow, uint32_t maxFrame, void*) {
    int64_t n = std::min<int64_t>({sessionWindow, streamWindow, maxFrame});
    if (n + static_cast<int64_t>(kFrameHeader) >= static_cast<int64_t>(kRecordPayload)) {
      n = (n + kFrameHeader) / kRecordPayload * kRecordPayload - kFrameHeader;
    }
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }

  // A DATA frame whose payload is still in the stream's message: header,
  // padding and payload go straight into the output.
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source*, void* user) {
    auto* t = static_cast<Transport*>(user);
    if (t->backedUp()) {
      return NGHTTP2_ERR_WOULDBLOCK;
    }
    const char* payload = nullptr;
    bool inPlace = false;
    if (!t->takePayload(frame->hd.stream_id, length, payload, inPlace)) {
      // No payload to follow the header: end the connection rather than
      // send a broken frame. Cannot happen while streams go only on their
      // close.
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    size_t pad = frame->data.padlen;
    t->framed_ += kFrameHeader + length + pad;
    // Only a frame that fills its records: smaller ones (many streams
    // moving little each) are gathered in the output into full records, as
    // a record of their own each would cost more than their copy.
    if (inPlace && pad == 0 && kFrameHeader + length >= kRecordPayload &&
        t->writeFrameInPlace(framehd, payload, length)) {
      return 0;
    }
    t->out_.append(reinterpret_cast<const char*>(framehd), kFrameHeader);
    if (pad > 0) {
      t->out_.push_back(static_cast<char>(pad - 1));
    }
    if (length > 0) {
      t->out_.append(payload, length);
    }
    if (pad > 1) {
      t->out_.append(pad - 1, '\0');
    }
    return 0;
  }
};

Transport::Transport(Loop& loop, net::ConnPtr conn, size_t maxHeldBytes, bool pauseWhileBackedUp)
    : loop_(loop),
      conn_(std::move(conn)),
      token_(nextToken()),
      maxHeldBytes_(maxHeldBytes),
      pauseWhileBackedUp_(pauseWhileBackedUp) {
  assert(loop_.inLoop() && "a transport lives on its loop's thread");
  liveTransports().emplace(token_, this);
}

Transport::~Transport() {
  liveTransports().erase(token_);
  deleteSession();
}

Transport* Transport::find(uint64_t token) {
  auto& live = liveTransports();
  auto it = live.find(token);
  return it == live.end() ? nullptr : it->second;
}

Error Transport::createSession(Role role, Configure configure) {
  using CallbacksPtr =
      std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>;
  using OptionPtr = std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)>;
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  nghttp2_option* rawOption = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) {
    return Error::make("nghttp2: out of memory");
  }
  CallbacksPtr callbacks(rawCallbacks, &nghttp2_session_callbacks_del);
  if (nghttp2_option_new(&rawOption) != 0) {
    return Error::make("nghttp2: out of memory");
  }
  OptionPtr option(rawOption, &nghttp2_option_del);

  nghttp2_session_callbacks_set_send_callback(callbacks.get(), &Callbacks::send);
  nghttp2_session_callbacks_set_send_data_callback(callbacks.get(), &Callbacks::sendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks.get(),
                                                                 &Callbacks::dataLength);
  // Received bytes count as consumed only once a handler is done with them.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  nghttp2_option_set_max_outbound_ack(option.get(), 1000);
  configure(callbacks.get(), option.get());
  int rv = role == Role::kServer
               ? nghttp2_session_server_new2(&ng_, callbacks.get(), this, option.get())
               : nghttp2_session_client_new2(&ng_, callbacks.get(), this, option.get());
  if (rv != 0) {
    ng_ = nullptr;
    return Error::make(std::string("nghttp2: ") + nghttp2_strerror(rv));
  }
  return {};
}

Error Transport::startIo() {
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  in_.reset(new char[kReadBuffer]);
  auto io = loop_.add(conn_->fd(), EPOLLIN, [this](uint32_t events) {
    if (events & EPOLLOUT) {
      writeBlocked_ = false;
      if (readWantsWrite_) {
        readWantsWrite_ = false;
        readInput();
      }
      flush();
    }
    if (!closed_ && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
      if (writeWantsRead_) {
        writeWantsRead_ = false;
        writeBlocked_ = false;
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
  readInput();  // TLS may already hold what the peer sent
  return {};
}

void Transport::deleteSession() {
  if (ng_ != nullptr) {
    nghttp2_session_del(ng_);
    ng_ = nullptr;
  }
}

void Transport::closeConnection() {
  if (io_ != 0) {
    loop_.remove(io_);
    io_ = 0;
  }
  (void)conn_->close();
}

void Transport::end(Error why) {
  if (!closed_) {
    ended(std::move(why));
  }
}

bool Transport::backedUp() const { return out_.size() - outOff_ >= kOutputHighWater; }

// Writes a DATA frame to the connection from where its payload lies, its
// header over the room before it: no copy into the output. False, with
// nothing written, when it must go through the output instead: output
// waits there that must go first and cannot go now, or TLS wants to read
// before it writes.
bool Transport::writeFrameInPlace(const uint8_t* header, const char* payload, size_t length) {
  if (writeBlocked_ || writeWantsRead_ || !writeFailure_.ok()) {
    return false;
  }
  if (outOff_ < out_.size()) {
    net::TryResult w = conn_->tryWriteHeld(out_.data() + outOff_, out_.size() - outOff_);
    outOff_ += w.n;
    noteWrite(w);
    if (outOff_ < out_.size()) {
      return false;
    }
    out_.clear();
    outOff_ = 0;
  }
  char* frame = const_cast<char*>(payload) - kFrameHeader;
  std::memcpy(frame, header, kFrameHeader);
  const size_t len = kFrameHeader + length;
  net::TryResult w = conn_->tryWriteHeld(frame, len);
  noteWrite(w);
  if (w.n < len && writeFailure_.ok()) {
    // The rest waits in the output, as a copy: what the frame's room and
    // payload hold will be overwritten.
    out_.append(frame + w.n, len - w.n);
  }
  return true;
}

void Transport::noteWrite(const net::TryResult& w) {
  if (!w.err.ok()) {
    writeFailure_ = w.err;
    return;
  }
  writeBlocked_ = w.wait != 0;
  if (w.wait != 0) {
    writeWantsRead_ = w.wait == POLLIN;
  }
}

bool Transport::endedByWriteFailure() {
  if (writeFailure_.ok()) {
    return false;
  }
  end(writeFailure_.wrap("connection closed"));
  return true;
}

void Transport::readInput() {
  if (closed_) {
    return;
  }
  // A side that does not pause reads on while its output waits: the other
  // side may pause its reading while its own output is unread, so if both
  // waited for the other to read, a stream busy both ways would stall for
  // good. What reading makes us send meanwhile is small (acknowledgements,
  // window updates), and nghttp2 bounds the acknowledgements it queues.
  for (int i = 0; i < kReadsPerRound; ++i) {
    if (pauseWhileBackedUp_ && backedUp()) {
      // The peer does not read what we send; reading on would only make
      // more to send (acknowledgements). Writing resumes reading.
      readPaused_ = true;
      updateInterest();
      return;
    }
    net::TryResult r = conn_->tryRead(in_.get(), kReadBuffer);
    if (r.n > 0) {
      ssize_t used =
          nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(in_.get()), r.n);
      inputDone();
      if (used < 0) {
        // A protocol error: nghttp2 has queued a GOAWAY saying which. The
        // connection ends once it is written, or at once if it cannot be.
        failure_ = nghttp2Error(static_cast<int>(used));
        closing_ = true;
        flush();
        end(failure_);
        return;
      }
      if (closed_) {
        return;
      }
      continue;
    }
    if (!r.err.ok()) {
      end(r.err.wrap("connection closed"));
      return;
    }
    if (r.wait != 0) {
      readWantsWrite_ = r.wait == POLLOUT;
      updateInterest();
      flush();
      return;
    }
  }
  // More may be waiting inside TLS, where the socket cannot tell.
  postRead();
  flush();
}

void Transport::postRead() {
  if (readPosted_) {
    return;
  }
  readPosted_ = true;
  // Posted, not deferred: the other sockets get their turn first.
  loop_.post([token = token_] {
    if (Transport* t = find(token)) {
      t->readPosted_ = false;
      t->readInput();
    }
  });
}

void Transport::scheduleFlush() {
  if (flushScheduled_ || closed_) {
    return;
  }
  flushScheduled_ = true;
  loop_.defer([token = token_] {
    if (Transport* t = find(token)) {
      t->flushScheduled_ = false;
      t->flush();
    }
  });
}

void Transport::flush() {
  if (closed_) {
    return;
  }
  for (;;) {
    while (!backedUp() && nghttp2_session_want_write(ng_)) {
      uint64_t before = framed_;
      int rv = nghttp2_session_send(ng_);
      if (endedByWriteFailure()) {
        return;
      }
      if (rv != 0) {
        end(nghttp2Error(rv));
        return;
      }
      if (framed_ == before) {
        break;
      }
    }
    if (closed_) {
      return;
    }
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      // What frames written in place left inside the connection.
      if (conn_->holdsOutput()) {
        noteWrite(conn_->tryPush());
        if (endedByWriteFailure()) {
          return;
        }
      }
      break;
    }
    net::TryResult w = conn_->tryWrite(out_.data() + outOff_, out_.size() - outOff_);
    outOff_ += w.n;
    noteWrite(w);
    if (endedByWriteFailure()) {
      return;
    }
    if (writeBlocked_) {
      break;
    }
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
    }
  }
  if (outOff_ == out_.size() && !conn_->holdsOutput() && !nghttp2_session_want_write(ng_) &&
      (closing_ || !nghttp2_session_want_read(ng_))) {
    // Our GOAWAY is out, or a GOAWAY was exchanged and the last stream is
    // over.
    end(failure_);
    return;
  }
  updateInterest();
  if (readPaused_ && !backedUp()) {
    // TLS may hold decrypted input that the socket will never announce.
    readPaused_ = false;
    postRead();
  }
}

void Transport::updateInterest() {
  if (closed_) {
    return;
  }
  const bool pendingOut = outOff_ < out_.size() || conn_->holdsOutput();
  uint32_t events = 0;
  if (!readWantsWrite_ && !(pauseWhileBackedUp_ && backedUp())) {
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

void Transport::received(size_t n) {
  held_ += n;
  owed_ += n;
  settleConnectionWindow();
}

void Transport::released(int32_t id, size_t n) {
  held_ -= n;
  nghttp2_session_consume_stream(ng_, id, n);
  settleConnectionWindow();
  scheduleFlush();
}

void Transport::forgotten(size_t n) {
  held_ -= n;
  if (!closed_) {
    settleConnectionWindow();
  }
}

void Transport::settleConnectionWindow() {
  size_t keep = held_ > maxHeldBytes_ ? held_ - maxHeldBytes_ : 0;
  if (owed_ > keep) {
    nghttp2_session_consume_connection(ng_, owed_ - keep);
    owed_ = keep;
  }
}

}  // namespace kelvo::h2
