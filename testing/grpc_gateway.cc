#include "testing/grpc_gateway.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  out.push_back(0);
  for (const std::string* s : {&name, &value}) {
    // Every name and value we send is shorter than the 7-bit prefix limit.
    out.push_back(static_cast<char>(s->size()));
    out += *s;
  }
}

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> ConnPair() {
  auto pair = serve::MakeSocketPair();
  if (!pair.ok()) {
    std::abort();  // out of descriptors: no test can go on
  }
  return {net::NewTCPConn(std::move(pair->first)), net::NewTCPConn(std::move(pair->second))};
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

Error RawH2::start() {
  static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  net::IoResult w = conn_->write(kPreface.data(), kPreface.size());
  if (!w.err.ok()) {
    return w.err.wrap("preface");
  }
  return writeFrame(kH2Settings, 0, 0, "");
}

Error RawH2::writeFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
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
  std::string headers;
  hpackLiteral(headers, ":method", "POST");
  hpackLiteral(headers, ":scheme", "http");
  hpackLiteral(headers, ":path", path);
  hpackLiteral(headers, ":authority", "agent");
  hpackLiteral(headers, "content-type", "application/grpc");
  hpackLiteral(headers, "te", "trailers");
  if (Error err = writeFrame(kH2Headers, kH2FlagEndHeaders, stream, headers); !err.ok()) {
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

struct PublicPort::Exchange {
  serve::Fd tcp;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<::tunnel::Data, ::tunnel::Data>> stream;
  std::mutex mu;
  std::condition_variable cv;
  bool upDone = false;    // guarded by mu
  bool downDone = false;  // guarded by mu
  std::jthread up;
  std::jthread down;

  void pumpUp() {
    // Large reads make few, large messages in bulk; untouched pages cost nothing.
    constexpr size_t kBufSize = 1000000;
    auto buf = std::make_unique_for_overwrite<char[]>(kBufSize);
    ::tunnel::Data d;
    for (;;) {
      ssize_t n = ::recv(tcp.get(), buf.get(), kBufSize, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        stream->WritesDone();
        break;
      }
      d.set_data(buf.get(), static_cast<size_t>(n));
      if (!stream->Write(d)) {
        break;
      }
    }
    std::lock_guard lock(mu);
    upDone = true;
    cv.notify_all();
  }

  void pumpDown() {
    ::tunnel::Data d;
    while (stream->Read(&d)) {
      if (!serve::WriteAll(tcp.get(), d.data().data(), d.data().size()).ok()) {
        ctx.TryCancel();
        break;
      }
    }
    // The call is over: closing the TCP side also ends pumpUp's recv, after
    // which Finish has no concurrent write to race with.
    ::shutdown(tcp.get(), SHUT_RDWR);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return upDone; });
    }
    (void)stream->Finish();
    std::lock_guard lock(mu);
    downDone = true;
  }

  bool done() {
    std::lock_guard lock(mu);
    return upDone && downDone;
  }
};

Result<std::unique_ptr<PublicPort>> PublicPort::create(::tunnel::Tunnel::Stub& stub,
                                                       uint16_t port) {
  serve::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return serve::ErrnoError("socket", errno);
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return serve::ErrnoError("bind", errno);
  }
  // Hundreds of outside connections may arrive at once; let them queue.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return serve::ErrnoError("listen", errno);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<PublicPort>(new PublicPort(stub, fd.release(), ntohs(addr.sin_port)));
}

PublicPort::PublicPort(::tunnel::Tunnel::Stub& stub, int fd, uint16_t port)
    : stub_(stub), fd_(fd), port_(port) {
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

PublicPort::~PublicPort() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_ = {};
  std::list<std::unique_ptr<Exchange>> live;
  {
    std::lock_guard lock(mu_);
    live.swap(live_);
  }
  for (auto& e : live) {
    e->ctx.TryCancel();
    ::shutdown(e->tcp.get(), SHUT_RDWR);
  }
  live.clear();
  ::close(fd_);
}

void PublicPort::acceptLoop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    auto e = std::make_unique<Exchange>();
    e->tcp = serve::Fd(c);
    std::list<std::unique_ptr<Exchange>> finished;
    std::lock_guard lock(mu_);
    if (stopping_) {
      return;
    }
    for (auto it = live_.begin(); it != live_.end();) {
      auto next = std::next(it);
      if ((*it)->done()) {
        finished.splice(finished.end(), live_, it);
      }
      it = next;
    }
    e->stream = stub_.Dial(&e->ctx);
    Exchange* raw = e.get();
    e->up = std::jthread([raw] { raw->pumpUp(); });
    e->down = std::jthread([raw] { raw->pumpDown(); });
    live_.push_back(std::move(e));
  }
}

}  // namespace kelvo::testing
