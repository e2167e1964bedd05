#include "testing/grpc_gateway.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/poller.h"
#include "net/tcp.h"
#include "serve/fd.h"

namespace kelvo::testing {
namespace {

class QueueAddr : public net::Addr {
 public:
  std::string network() const override { return "queue"; }
  std::string string() const override { return "queue"; }
};

void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t getU32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

Error readFull(net::Conn& conn, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    net::IoResult r = conn.read(buf + got, len - got);
    got += r.n;
    if (got < len && !r.err.ok()) {
      return r.err;
    }
  }
  return {};
}

// HPACK literal header field without indexing, new name, no Huffman coding.
void hpackLiteral(std::string& out, const std::string& name, const std::string& value) {
  auto integer = [&](size_t v) {  // 7-bit prefix
    if (v < 127) {
      out.push_back(static_cast<char>(v));
      return;
    }
    out.push_back(127);
    v -= 127;
    while (v >= 128) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  out.push_back(0);
  integer(name.size());
  out += name;
  integer(value.size());
  out += value;
}

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> ConnPair() {
  auto pair = serve::MakeSocketPair();
  if (!pair.ok()) {
    std::abort();  // out of descriptors: no test can go on
  }
  return {net::NewTCPConn(std::move(pair->first)), net::NewTCPConn(std::move(pair->second))};
}

std::string GrpcRequestHeaders(const std::string& path, const std::string& extraName,
                               const std::string& extraValue) {
  std::string h;
  hpackLiteral(h, ":method", "POST");
  hpackLiteral(h, ":scheme", "http");
  hpackLiteral(h, ":path", path);
  hpackLiteral(h, ":authority", "agent");
  hpackLiteral(h, "content-type", "application/grpc");
  hpackLiteral(h, "te", "trailers");
  if (!extraName.empty()) {
    hpackLiteral(h, extraName, extraValue);
  }
  return h;
}

const Error& errQueueListenerClosed() {
  static const Error err = Error::make("listener closed");
  return err;
}

void ConnQueueListener::push(net::ConnPtr conn) {
  std::lock_guard lock(mu_);
  queue_.push_back(Entry{std::move(conn), {}});
  cv_.notify_all();
}

void ConnQueueListener::pushError(Error err) {
  std::lock_guard lock(mu_);
  queue_.push_back(Entry{nullptr, std::move(err)});
  cv_.notify_all();
}

Result<net::ConnPtr> ConnQueueListener::accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  ++accepted_;
  cv_.notify_all();
  if (closed_) {
    return errQueueListenerClosed();
  }
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  if (!e.err.ok()) {
    return e.err;
  }
  return std::move(e.conn);
}

Error ConnQueueListener::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

const net::Addr& ConnQueueListener::addr() const {
  static const QueueAddr addr;
  return addr;
}

bool ConnQueueListener::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int ConnQueueListener::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

Result<std::unique_ptr<GrpcGateway>> GrpcGateway::create(net::ConnPtr conn) {
  auto pair = serve::MakeSocketPair();
  if (!pair.ok()) {
    return pair.error().wrap("grpc gateway");
  }
  auto& [ours, theirs] = *pair;
  if (Error err = serve::SetNonBlocking(theirs.get()); !err.ok()) {
    return err.wrap("grpc gateway");
  }
  std::unique_ptr<GrpcGateway> gw(new GrpcGateway);
  gw->bridge_ = std::make_unique<serve::Bridge>(std::move(conn), std::move(ours), nullptr);
  gw->channel_ = grpc::CreateInsecureChannelFromFd("agent", theirs.release());
  gw->stub_ = ::tunnel::Tunnel::NewStub(gw->channel_);
  return gw;
}

GrpcGateway::~GrpcGateway() {
  stub_.reset();
  channel_.reset();
  bridge_.reset();
}

std::string H2FrameBytes(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f.reserve(9 + payload.size());
  uint32_t len = static_cast<uint32_t>(payload.size());
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  putU32(f, stream);
  f += payload;
  return f;
}

Error RawH2::start() {
  net::IoResult w = conn_->write(kH2ClientPreface.data(), kH2ClientPreface.size());
  if (!w.err.ok()) {
    return w.err.wrap("preface");
  }
  return writeFrame(kH2Settings, 0, 0, "");
}

Error RawH2::writeFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f = H2FrameBytes(type, flags, stream, payload);
  net::IoResult w = conn_->write(f.data(), f.size());
  return w.err.ok() ? Error() : w.err.wrap("write frame");
}

Result<H2Frame> RawH2::readFrame() {
  for (;;) {
    char head[9];
    if (Error err = readFull(*conn_, head, sizeof head); !err.ok()) {
      return err.wrap("read frame");
    }
    std::string h(head, sizeof head);
    H2Frame f;
    size_t len = static_cast<uint8_t>(h[0]) << 16 | static_cast<uint8_t>(h[1]) << 8 |
                 static_cast<uint8_t>(h[2]);
    f.type = static_cast<uint8_t>(h[3]);
    f.flags = static_cast<uint8_t>(h[4]);
    f.stream = getU32(h, 5) & 0x7fffffff;
    f.payload.resize(len);
    if (Error err = readFull(*conn_, f.payload.data(), len); !err.ok()) {
      return err.wrap("read frame");
    }
    if (f.type == kH2Settings && (f.flags & kH2FlagAck) == 0) {
      // The server may already have closed after a GOAWAY still waiting to
      // be read; the frames matter more than the acknowledgement.
      (void)writeFrame(kH2Settings, kH2FlagAck, 0, "");
      continue;
    }
    return f;
  }
}

Error RawH2::ping(uint64_t opaque) {
  std::string p;
  putU32(p, static_cast<uint32_t>(opaque >> 32));
  putU32(p, static_cast<uint32_t>(opaque));
  return writeFrame(kH2Ping, 0, 0, p);
}

Result<std::string> RawH2::unaryCall(const std::string& path, const std::string& message) {
  uint32_t stream = nextStream_;
  nextStream_ += 2;
  if (Error err = writeFrame(kH2Headers, kH2FlagEndHeaders, stream, GrpcRequestHeaders(path));
      !err.ok()) {
    return err;
  }
  std::string body(1, '\0');
  putU32(body, static_cast<uint32_t>(message.size()));
  body += message;
  if (Error err = writeFrame(kH2Data, kH2FlagEndStream, stream, body); !err.ok()) {
    return err;
  }
  std::string response;
  // Bounded: a well-behaved server answers a unary call in a few frames.
  for (int i = 0; i < 1000; ++i) {
    auto f = readFrame();
    if (!f.ok()) {
      return f.error();
    }
    if (f->type == kH2GoAway) {
      GoAway g = ParseGoAway(f->payload);
      return Error::make("goaway " + std::to_string(g.code) + " " + g.debug);
    }
    if (f->stream != stream) {
      continue;
    }
    if (f->type == kH2RstStream) {
      return Error::make("stream reset");
    }
    if (f->type == kH2Data) {
      response += f->payload;
    }
    if (f->type == kH2Headers && (f->flags & kH2FlagEndStream) != 0) {
      // The gRPC length prefix is not part of the message.
      return response.size() >= 5 ? response.substr(5) : response;
    }
  }
  return Error::make("no trailers");
}

GoAway ParseGoAway(const std::string& payload) {
  GoAway g;
  if (payload.size() >= 8) {
    g.lastStream = getU32(payload, 0) & 0x7fffffff;
    g.code = getU32(payload, 4);
    g.debug = payload.substr(8);
  }
  return g;
}

// One public connection and its Dial call.
//
// Two pumps, each with at most one step in flight: up reads the socket and
// sends what it read, down writes a received message to the socket and then
// receives the next. A step that cannot go on at once waits on the poller
// (socket not ready) or on gRPC (send or receive outstanding), and the thread
// that completes the wait carries the pump on.
//
// Steps started from the poller's thread are outside any reaction, so each
// pump keeps a hold on the call until it will start nothing more; OnDone
// therefore cannot come while a pump may still start an operation. Once the
// call is over (`over_`), a pump parked on the poller would never be woken by
// the call, so `end` releases its hold in its place.
class PublicPort::Exchange : public grpc::ClientBidiReactor<::tunnel::Data, ::tunnel::Data>,
                             public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(PublicPort& port, int tcp)
      : port_(port),
        poller_(*port.poller_),
        tcp_(tcp),
        // Not zeroed: every byte sent was just read into it.
        buf_(std::make_unique_for_overwrite<char[]>(kBufSize)) {}

  ~Exchange() override {
    // Removed before `tcp_` closes, so the poller never holds a number that
    // may already name another socket.
    std::shared_ptr<net::Poller::Watch> watch;
    {
      std::lock_guard lock(mu_);
      watch = watch_;
    }
    if (watch) {
      poller_.remove(*watch);
    }
  }

  Error watch() {
    auto w = poller_.add(tcp_.get(), [weak = weak_from_this()](uint32_t events) {
      if (auto self = weak.lock()) {
        self->ready(events);
      }
    });
    if (!w.ok()) {
      return w.error();
    }
    std::lock_guard lock(mu_);
    watch_ = std::move(*w);
    return {};
  }

  void start(::tunnel::Tunnel::Stub& stub) {
    stub.async()->Dial(&ctx_, this);
    StartRead(&in_);
    AddMultipleHolds(2);  // up's and down's
    StartCall();
    up();
  }

  // Cancels the call; the port is going away.
  void stop() {
    ctx_.TryCancel();
    end();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      // The call is over; down sees that too and ends it.
      RemoveHold();
      return;
    }
    up();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The response stream ended: whatever the agent sent has been written,
      // and nothing more can be sent to it.
      end();
      RemoveHold();
      return;
    }
    inOff_ = 0;
    down();
  }

  void OnDone(const grpc::Status&) override {
#ifndef NDEBUG
    {
      std::lock_guard lock(mu_);
      assert(over_ && "down releases its hold only once the call is over");
    }
#endif
    // May drop the last reference: nothing of this object is used below.
    port_.retire(this);
  }

 private:
  // Large reads make few, large messages in bulk; untouched pages cost nothing.
  static constexpr size_t kBufSize = 1000000;
  static constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

  // A message's payload keeps its capacity after use, which saves an
  // allocation per message while data flows; once the connection falls idle,
  // a large one would only stay resident.
  static void releaseIfLarge(::tunnel::Data& msg) {
    constexpr size_t kKeep = 64 * 1024;
    if (msg.data().capacity() > kKeep) {
      std::string().swap(*msg.mutable_data());
    }
  }

  // up: reads what the outside client sent and sends it as one message; the
  // end of the read side, or a read error, ends the request stream.
  void up() {
    ssize_t n;
    do {
      n = ::recv(tcp_.get(), buf_.get(), kBufSize, kFlags);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      releaseIfLarge(out_);
      await(upWait_, EPOLLIN);
      return;
    }
    if (n <= 0) {
      if (going()) {
        StartWritesDone();
      }
      RemoveHold();
      return;
    }
    out_.set_data(buf_.get(), static_cast<size_t>(n));
    if (!going()) {
      RemoveHold();
      return;
    }
    StartWrite(&out_);
  }

  // down: writes the received payload from inOff_ on; once all of it is
  // written, receives the next message. A failed write cancels the call.
  void down() {
    const std::string& payload = in_.data();
    while (inOff_ < payload.size()) {
      ssize_t n = ::send(tcp_.get(), payload.data() + inOff_, payload.size() - inOff_, kFlags);
      if (n > 0) {
        inOff_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        await(downWait_, EPOLLOUT);
        return;
      }
      ctx_.TryCancel();
      end();
      RemoveHold();
      return;
    }
    if (!going()) {
      RemoveHold();
      return;
    }
    StartRead(&in_);
  }

  // Whether a pump may start a gRPC operation. After the end the call has
  // nothing left to give or take; the caller releases its hold instead.
  bool going() {
    std::lock_guard lock(mu_);
    return !over_;
  }

  // Parks a pump until the socket is ready for `wait`. One descriptor has one
  // registration, so the arm asks for both pumps' waits. Nothing of the pump
  // may be used after this: the poller may already be carrying it on.
  void await(short& slot, short wait) {
    bool over;
    Error err;
    {
      std::lock_guard lock(mu_);
      over = over_;
      if (!over) {
        slot = wait;
        err = poller_.arm(*watch_, static_cast<uint32_t>(upWait_ | downWait_));
      }
    }
    if (over) {
      RemoveHold();
    } else if (!err.ok()) {
      // Parked, but never to be woken: end releases the pump's hold.
      ctx_.TryCancel();
      end();
    }
  }

  // On the poller's thread: resumes the pumps whose wait is over. A report
  // nobody waits for (the kernel reports errors and hang-ups on descriptors
  // not armed) changes nothing.
  void ready(uint32_t events) {
    constexpr uint32_t kAlways = EPOLLERR | EPOLLHUP;
    bool upGo = false;
    bool downGo = false;
    Error err;
    {
      std::lock_guard lock(mu_);
      if (over_) {
        return;
      }
      upGo = upWait_ != 0 && (events & (static_cast<uint32_t>(upWait_) | kAlways)) != 0;
      downGo = downWait_ != 0 && (events & (static_cast<uint32_t>(downWait_) | kAlways)) != 0;
      if (upGo) {
        upWait_ = 0;
      }
      if (downGo) {
        downWait_ = 0;
      }
      if ((upWait_ | downWait_) != 0) {
        err = poller_.arm(*watch_, static_cast<uint32_t>(upWait_ | downWait_));
      }
    }
    if (!err.ok()) {
      ctx_.TryCancel();
      end();
    }
    if (downGo) {
      down();
    }
    if (upGo) {
      up();
    }
  }

  // The call is over: the outside client sees the end of the connection, and
  // a pump parked on the poller is released here, since nothing would wake
  // it. A pump that is running sees `over_` at its next step and releases its
  // own hold. The descriptor stays open until the exchange is destroyed: a
  // step on another thread may still be about to use it.
  void end() {
    int holds = 0;
    std::shared_ptr<net::Poller::Watch> watch;
    {
      std::lock_guard lock(mu_);
      if (over_) {
        return;
      }
      over_ = true;
      holds = (upWait_ != 0) + (downWait_ != 0);
      upWait_ = 0;
      downWait_ = 0;
      watch = watch_;
    }
    if (watch) {
      poller_.remove(*watch);
    }
    ::shutdown(tcp_.get(), SHUT_RDWR);
    for (int i = 0; i < holds; ++i) {
      RemoveHold();
    }
  }

  PublicPort& port_;
  net::Poller& poller_;
  const serve::Fd tcp_;
  grpc::ClientContext ctx_;

  std::mutex mu_;
  bool over_ = false;                          // guarded by mu_
  short upWait_ = 0;                           // guarded by mu_
  short downWait_ = 0;                         // guarded by mu_
  std::shared_ptr<net::Poller::Watch> watch_;  // set once, under mu_

  // up's state, used by one step at a time.
  const std::unique_ptr<char[]> buf_;
  ::tunnel::Data out_;
  // down's state, likewise. A receive still outstanding when the call ends
  // lands in it until gRPC is done.
  ::tunnel::Data in_;
  size_t inOff_ = 0;
};

Result<std::unique_ptr<PublicPort>> PublicPort::create(::tunnel::Tunnel::Stub& stub,
                                                       uint16_t port) {
  // The one the gateway connection's bridge runs on: a chunk sent from the
  // poller's thread is relayed to the agent on it without a hand-over.
  auto poller = net::Poller::shared();
  if (!poller.ok()) {
    return poller.error().wrap("public port");
  }
  serve::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return ErrnoError("socket", errno);
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return ErrnoError("bind", errno);
  }
  // Hundreds of outside connections may arrive at once; let them queue.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return ErrnoError("listen", errno);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<PublicPort>(
      new PublicPort(stub, fd.release(), ntohs(addr.sin_port), std::move(*poller)));
}

PublicPort::PublicPort(::tunnel::Tunnel::Stub& stub, int fd, uint16_t port,
                       std::shared_ptr<net::Poller> poller)
    : stub_(stub), fd_(fd), port_(port), poller_(std::move(poller)) {
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

PublicPort::~PublicPort() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_ = {};
  // Every call started is in `live_` by now.
  std::vector<std::shared_ptr<Exchange>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [raw, e] : live_) {
      live.push_back(e);
    }
  }
  for (auto& e : live) {
    e->stop();
  }
  live.clear();
  {
    // Cancelled calls end promptly: gRPC fails their outstanding operations,
    // and stop released the pumps parked on the poller.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exchanges_ == 0; });
  }
  poller_.reset();
  ::close(fd_);
}

void PublicPort::waitIdleForTest() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return exchanges_ == 0; });
}

void PublicPort::acceptLoop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: the queue waits until some
        // connection ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    // Small replies must not wait for an acknowledgement of the last ones.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    start(c);
  }
}

void PublicPort::start(int tcp) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(tcp);
      return;
    }
    ++exchanges_;
  }
  // The deleter, not the destructor, reports the end: only then has the
  // exchange stopped using anything.
  std::shared_ptr<Exchange> e(new Exchange(*this, tcp), [this](Exchange* p) {
    delete p;
    gone();
  });
  if (!e->watch().ok()) {
    return;  // no call yet: dropping `e` closes the connection
  }
  {
    std::lock_guard lock(mu_);
    live_.emplace(e.get(), e);
  }
  e->start(stub_);
}

void PublicPort::retire(Exchange* e) {
  // Declared before the lock: the exchange may be destroyed when it goes, and
  // its deleter takes the lock.
  std::shared_ptr<Exchange> last;
  std::lock_guard lock(mu_);
  auto it = live_.find(e);
  assert(it != live_.end() && "each call is done once");
  last = std::move(it->second);
  live_.erase(it);
}

void PublicPort::gone() {
  std::lock_guard lock(mu_);
  --exchanges_;
  cv_.notify_all();
}

}  // namespace kelvo::testing
