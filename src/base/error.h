// Errors as values.
//
// An `Error` is a cheap, immutable value: a shared node holding a message, the
// place where it was made, an optional cause and an optional typed payload.
// A default-constructed `Error` means success.
//
//   auto bytes = readWholeFile(path);
//   if (!bytes.ok()) return bytes.error().wrap("readfile");
//
// `wrap(phrase)` gives the text "phrase: cause" and keeps the cause reachable,
// so `is(sentinel)` finds a sentinel through every layer by identity, never by
// text. `verbose()` lists every layer with the file and line where it was made.
#pragma once

#include <cassert>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelvo {

// Typed data carried by an error, for callers that must act on more than the
// text (a refusal code, a timeout). Walk the chain with `Error::find<T>()`.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual bool timeout() const { return false; }
  virtual bool temporary() const { return false; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with exactly `text`.
  static Error make(std::string text, std::source_location loc = std::source_location::current());
  // A new error with `text` that carries `payload`.
  static Error withPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                           std::source_location loc = std::source_location::current());

  // "phrase: <this error's text>", with this error kept as the cause.
  // Wrapping success yields success.
  Error wrap(std::string_view phrase,
             std::source_location loc = std::source_location::current()) const;

  bool ok() const { return node_ == nullptr; }

  // The message users see. Empty for success.
  const std::string& text() const;

  // Every layer with the place it was made, one per line; empty for success.
  std::string verbose() const;

  // True when `sentinel` is this error or any of its causes (by identity).
  bool is(const Error& sentinel) const;

  // The cause, or success when there is none.
  Error cause() const;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* p = dynamic_cast<const T*>(n->payload.get())) {
        return p;
      }
    }
    return nullptr;
  }

  // Whether any payload along the chain calls itself temporary / a timeout.
  bool temporary() const;
  bool timeout() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::source_location loc;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The end of a byte stream.
const Error& errEOF();

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {   // NOLINT: implicit by design
    assert(!std::get<Error>(v_).ok() && "a Result made from an Error must hold a failure");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() & {
    assert(ok());
    return std::get<T>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<T>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<T>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kelvo
