// The wire form of `tunnel.Data` on the hot path: a message that is exactly
// one field 1 is framed and unframed here, without protobuf and without
// copying its payload. Anything else (field 1 more than once, unknown
// fields, a bad length) goes through protobuf.
//
//   char* payload = buf + kDataHeaderRoom;      // read n bytes there
//   size_t h = WriteDataHeader(payload, n);     // gRPC prefix + tag + length
//   send(payload - h, h + n);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace kelvo::tunnel {

// Room to leave before a payload for its gRPC prefix, tag and length, and
// before those for the HTTP/2 frame header of a message sent in place.
inline constexpr size_t kDataHeaderRoom = 32;

// Writes the gRPC prefix and the Data header of an `n`-byte payload right
// before `payload`; returns how many bytes it wrote there. An empty payload
// makes an empty message.
size_t WriteDataHeader(char* payload, size_t n);

// Each read from a socket becomes one message of at most this many bytes,
// well under the 4 MiB a peer accepts.
inline constexpr size_t kMaxMessageRead = 1000000;

// One stream's buffer for the messages it reads from a socket: kDataHeaderRoom
// bytes in front of the payload, not zeroed, kept from read to read.
class ReadBuffer {
 public:
  // Buffers above this size are "big": a stream keeps one only while it is
  // busy (see dropBig).
  static constexpr size_t kKeep = 64 * 1024;

  // What a read of the plain socket `fd` asks for, at most `limit`. The
  // buffer kept from a read that it held whole, or one as big as `limit`,
  // needs no size probe; otherwise what the socket holds (FIONREAD), or
  // `probe` when it says nothing, and never less than the buffer held: a
  // read sized exactly to what the socket holds would look filled, and the
  // next one would probe again.
  size_t plainWant(int fd, size_t limit, size_t probe) const;

  // The payload area for a read of `want` bytes, at least `min` large. A big
  // one is made as big as any message at once, so that a busy stream's reads
  // keep reusing it (pages never written are never mapped).
  char* reserve(size_t want, size_t min);

  // What the last read asked for and got: when it filled the buffer, more
  // may have been waiting than was read.
  void readDone(size_t want, size_t got) { filled_ = got == want; }
  bool filled() const { return filled_; }

  size_t capacity() const { return cap_; }
  bool big() const { return cap_ > kKeep; }
  // For a stream that finds nothing to read or must wait for its window:
  // memory follows what may be sent, not how many streams are busy.
  void dropBig() {
    if (big()) {
      drop();
    }
  }
  void drop() {
    buf_.reset();
    cap_ = 0;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  bool filled_ = false;
};

// The start of a received Data message of `length` bytes.
struct DataHeader {
  size_t size;     // bytes of tag and length before the payload
  size_t payload;  // payload bytes after them, up to the message's end
};

// Up to this many leading bytes decide whether a message has the plain form.
inline constexpr size_t kDataHeaderProbe = 6;

// Looks at the first `have` bytes of a message of `length` bytes: the plain
// form (one field 1 filling the message exactly) when they prove it; nothing
// when they prove otherwise or when all of the first min(kDataHeaderProbe,
// length) bytes are there and still prove nothing. `more` is set when more
// bytes could decide.
std::optional<DataHeader> ParseDataHeader(const char* p, size_t have, size_t length, bool& more);

// Reads the payloads out of Data messages that arrive in pieces, as a call's
// message callbacks give them: the plain form's payload is handed on as it
// comes, in the caller's own buffer; anything else is collected and decoded
// with protobuf at its end.
//
// `sink(p, n, credit, inInput)` gets payload bytes in order with the
// flow-control credit they pay off once written; `inInput` says that `p`
// points into the bytes given to `data` (so it lasts as long as those do),
// not into the reader. A call with `n` 0 pays off header bytes at once.
class DataReader {
 public:
  void begin(size_t length) {
    length_ = length;
    have_ = 0;
    state_ = length == 0 ? State::Idle : State::Header;
  }

  template <class Sink>
  void data(const char* p, size_t len, Sink&& sink) {
    while (len > 0 && state_ != State::Idle) {
      size_t take = 0;
      switch (state_) {
        case State::Header: {
          // Decided in place when the whole probe is in this piece (the
          // usual case), so that the payload after the header stays in the
          // caller's buffer, none of it copied out ahead of the rest; else
          // gathered in header_ first.
          const bool inPlace = have_ == 0 && len >= std::min(kDataHeaderProbe, length_);
          const char* probe = p;
          size_t have = std::min({len, kDataHeaderProbe, length_});
          if (!inPlace) {
            take = std::min({len, kDataHeaderProbe - have_, length_ - have_});
            std::memcpy(header_ + have_, p, take);
            have_ += take;
            probe = header_;
            have = have_;
          }
          bool more = false;
          if (auto h = ParseDataHeader(probe, have, length_, more)) {
            sink(probe, 0, h->size, false);
            state_ = State::Plain;
            plainLeft_ = h->payload;
            if (inPlace) {
              take = h->size;
              break;
            }
            size_t early = have_ - h->size;  // payload already in header_
            if (early > 0) {
              plainLeft_ -= early;
              sink(header_ + h->size, early, early, false);
            }
          } else if (!more) {
            state_ = State::Whole;
            whole_.assign(probe, inPlace ? 0 : have_);
          }
          break;
        }
        case State::Plain:
          take = std::min(len, plainLeft_);
          sink(p, take, take, true);
          plainLeft_ -= take;
          break;
        case State::Whole:
          take = std::min(len, length_ - whole_.size());
          whole_.append(p, take);
          break;
        case State::Idle:
          break;
      }
      p += take;
      len -= take;
    }
  }

  // False when a collected message does not decode; its credit is paid off
  // all the same, as bytes read and dropped.
  template <class Sink>
  bool end(Sink&& sink) {
    bool ok = true;
    if (state_ == State::Whole) {
      std::string payload;
      ok = decodeWhole(payload);
      size_t credit = whole_.size();
      std::string().swap(whole_);
      sink(payload.data(), ok ? payload.size() : 0, credit, false);
    }
    state_ = State::Idle;
    return ok;
  }

  // Frees what a collected message held.
  void reset() {
    state_ = State::Idle;
    std::string().swap(whole_);
  }

 private:
  enum class State { Idle, Header, Plain, Whole };
  bool decodeWhole(std::string& payload) const;

  State state_ = State::Idle;
  size_t length_ = 0;
  char header_[kDataHeaderProbe] = {};
  size_t have_ = 0;
  size_t plainLeft_ = 0;
  std::string whole_;
};

}  // namespace kelvo::tunnel
