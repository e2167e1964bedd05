/*
 * Each error is a chain of immutable nodes linked by cause pointers, with the outermost first.
 * Make and withPayload start a chain, and wrap puts a new node in front that points to the old
 * one. is, find, temporary, timeout and verbose all walk that chain from the outside in.
 */
#include "base/error.h"

namespace kelvo {

Error Error::make(std::string text, std::source_location loc) {
  return Error(std::make_shared<const Node>(Node{std::move(text), loc, nullptr, nullptr}));
}

Error Error::withPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                         std::source_location loc) {
  return Error(
      std::make_shared<const Node>(Node{std::move(text), loc, nullptr, std::move(payload)}));
}

Error Error::wrap(std::string_view phrase, std::source_location loc) const {
  if (ok()) {
    return *this;
  }
  std::string text;
  // Reserves the exact final length: phrase, the two characters of ": ", then the cause's text.
  text.reserve(phrase.size() + 2 + node_->text.size());
  text.append(phrase).append(": ").append(node_->text);
  // The new node carries no payload of its own; the cause's payload stays on the cause node and is
  // found by walking.
  return Error(std::make_shared<const Node>(Node{std::move(text), loc, node_, nullptr}));
}

const std::string& Error::text() const {
  // A static empty string keeps the returned reference valid for success, which has no node.
  static const std::string kEmpty;
  return ok() ? kEmpty : node_->text;
}

std::string Error::verbose() const {
  std::string out;
  // Lists layers outermost first, each as its text, then a tab line with file:line, with layers
  // separated by a newline.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!out.empty()) {
      out += '\n';
    }
    out += n->text;
    out += "\n\t";
    out += n->loc.file_name();
    out += ':';
    out += std::to_string(n->loc.line());
  }
  return out;
}

bool Error::is(const Error& sentinel) const {
  // A success sentinel matches only success, since success has no nodes to compare.
  if (sentinel.ok()) {
    return ok();
  }
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares node addresses, so only the very same node matches; equal text does not.
    if (n == sentinel.node_.get()) {
      return true;
    }
  }
  return false;
}

Error Error::cause() const { return ok() ? Error() : Error(node_->cause); }

bool Error::temporary() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->payload && n->payload->temporary()) {
      return true;
    }
  }
  return false;
}

bool Error::timeout() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->payload && n->payload->timeout()) {
      return true;
    }
  }
  return false;
}

const Error& errEOF() {
  static const Error kErr = Error::make("EOF");
  return kErr;
}

}  // namespace kelvo
