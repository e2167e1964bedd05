// The connection under one HTTP/2 session of ours, the server's or the
// client's: reading the connection into nghttp2, framing nghttp2's output
// and writing it, the loop's interest in the socket, and the flow control of
// the connection's window. A side derives from it and adds its streams.
//
//   class Side : public Transport {
//     Error start() {
//       Error err = createSession(Role::kServer, [](nghttp2_session_callbacks* cbs,
//                                                   nghttp2_option* opt) { ... });
//       if (!err.ok()) return err;
//       nghttp2_submit_settings(ng(), ...);
//       return startIo();
//     }
//     void ended(Error why) override;   // close, say why
//     bool takePayload(int32_t id, size_t length, const char*& data,
//                      bool& inPlace) override;
//   };
//
// nghttp2's user data is the Transport; the side's own callbacks cast it
// back. A DATA payload goes from the buffer the side's stream was given to
// send straight into the output that TLS writes, nghttp2 copying nothing:
// `takePayload` hands it over. A message sent in place is not even copied
// into that output: each frame's header is written over the bytes before its
// payload and the frame goes to TLS from there (see OutgoingMessage).
//
// Thread-safety: everything on the loop's thread, construction and
// destruction included. The side may be destroyed at any point between
// loop callbacks: work the transport left for later does nothing then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "h2/loop.h"
#include "net/conn.h"

struct nghttp2_session;
struct nghttp2_session_callbacks;
struct nghttp2_option;

namespace kelvo::h2 {

// Room a message sent in place leaves before its first byte.
inline constexpr size_t kFrameHeaderRoom = 9;

// The message a stream is sending: nghttp2 frames it straight out of the
// caller's buffer.
struct OutgoingMessage {
  const char* next = nullptr;
  size_t left = 0;
  bool pending = false;  // given to send and not yet all framed
  // The kFrameHeaderRoom bytes before the message, and each of its bytes
  // once framed, are ours to overwrite: a frame's header goes right before
  // its payload, over what the frame before it carried.
  bool inPlace = false;

  void start(const char* data, size_t len, bool writableRoom) {
    next = data;
    left = len;
    pending = true;
    inPlace = writableRoom;
  }
  // Hands out the next `n` bytes in `data`; true when they end the message.
  bool take(size_t n, const char*& data) {
    data = next;
    if (n == 0) {
      return false;
    }
    next += n;
    left -= n;
    if (left == 0 && pending) {
      pending = false;
      return true;
    }
    return false;
  }
};

class Transport {
 public:
  enum class Role { kServer, kClient };

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  nghttp2_session* ng() const { return ng_; }
  Loop& loop() const { return loop_; }

  // Reads what the connection has into nghttp2, a bounded number of times.
  void readInput();
  // Frames what nghttp2 wants to send and writes what the connection takes.
  void flush();
  // Flushes at the end of this loop round, once for everything before it.
  void scheduleFlush();
  // Ends the connection once what is queued has been written, even while
  // nghttp2 would read on (after our GOAWAY).
  void endOnceWritten() { closing_ = true; }
  bool endingOnceWritten() const { return closing_; }

  // Flow control of the connection's window. Received DATA is acknowledged
  // to the peer only while handlers hold no more than the limit.
  // `n` bytes of DATA arrived.
  void received(size_t n);
  // A handler is done with `n` bytes of stream `id`.
  void released(int32_t id, size_t n);
  // A stream that went away held `n` bytes: they count no more.
  void forgotten(size_t n);

 protected:
  // `pauseWhileBackedUp`: stop reading while our output waits beyond the
  // high-water mark, and read on once it has been written.
  Transport(Loop& loop, net::ConnPtr conn, size_t maxHeldBytes, bool pauseWhileBackedUp);
  virtual ~Transport();

  // Sets the side's own callbacks and options.
  using Configure = void (*)(nghttp2_session_callbacks* callbacks, nghttp2_option* option);
  // Makes the nghttp2 session: the sending callbacks and the options both
  // sides share, then what `configure` adds.
  Error createSession(Role role, Configure configure);
  // After the side's settings: opens the connection window and starts
  // watching, writing and reading the connection.
  Error startIo();
  // Frees the nghttp2 session now (it frees its streams without calling
  // back); the destructor does it otherwise.
  void deleteSession();
  // Stops watching the connection and closes it; for the side's close.
  void closeConnection();

  // Runs `task(*this)` at the end of this loop round, unless this transport
  // is gone by then.
  template <class F>
  void deferIfAlive(F&& task) {
    loop_.defer([token = token_, task = std::forward<F>(task)]() mutable {
      if (Transport* t = find(token)) {
        task(*t);
      }
    });
  }

  Loop& loop_;
  net::ConnPtr conn_;
  nghttp2_session* ng_ = nullptr;
  // Set by the side's close, which `ended` leads to.
  bool closed_ = false;

 private:
  struct Callbacks;

  // The connection cannot go on: a read, a write or nghttp2 failed (`why`),
  // or it ended as it should, after a GOAWAY (success). Runs only while
  // `closed_` is false; the side closes and sets it.
  virtual void ended(Error why) = 0;
  // Takes the next `length` bytes of stream `id`'s message into `data`;
  // `inPlace` when the message was given with its room (OutgoingMessage).
  // False when there is no such stream. Once per DATA frame.
  virtual bool takePayload(int32_t id, size_t length, const char*& data, bool& inPlace) = 0;
  // After every batch of input nghttp2 has taken, whatever came of it.
  virtual void inputDone() {}

  static Transport* find(uint64_t token);
  void end(Error why);
  void postRead();
  void updateInterest();
  void settleConnectionWindow();
  bool backedUp() const;
  bool writeFrameInPlace(const uint8_t* header, const char* payload, size_t length);
  // Keeps what a write says of the socket: a failure, or whether it waits.
  void noteWrite(const net::TryResult& w);
  // Ends the connection if a write failed; true then.
  bool endedByWriteFailure();

  const uint64_t token_;
  const size_t maxHeldBytes_;
  const bool pauseWhileBackedUp_;
  Loop::IoId io_ = 0;
  bool closing_ = false;  // end once the output is written
  Error failure_;         // why, when nghttp2 refused the input

  std::unique_ptr<char[]> in_;
  std::string out_;
  size_t outOff_ = 0;
  uint64_t framed_ = 0;          // bytes nghttp2 has framed, for progress
  Error writeFailure_;           // a write inside nghttp2's callbacks failed
  bool readWantsWrite_ = false;  // TLS must write before it can read on
  bool writeWantsRead_ = false;  // TLS must read before it can write on
  bool writeBlocked_ = false;    // a write waits for the socket
  bool flushScheduled_ = false;
  bool readPosted_ = false;
  bool readPaused_ = false;  // stopped reading while our output was backed up

  size_t held_ = 0;  // bytes handlers hold, over all streams
  size_t owed_ = 0;  // received bytes not yet given back to the connection window
};

}  // namespace kelvo::h2
