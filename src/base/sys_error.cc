/*
 * ErrnoText lowercases strerror's first letter unless the second letter is also a capital, and
 * ErrnoError attaches an ErrnoPayload holding the code, which ErrnoOf then looks up along the
 * error chain.
 */
#include "base/sys_error.h"

#include <cstring>
#include <memory>

namespace kelvo {
namespace {

class ErrnoPayload final : public ErrorPayload {
 public:
  explicit ErrnoPayload(int code) : code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // "Permission denied" becomes "permission denied", but "RFS specific error" stays as it is
  // because its second letter is upper case.
  if (!s.empty() && isUpper(s[0]) && (s.size() < 2 || !isUpper(s[1]))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error ErrnoError(std::string_view what, int err, std::source_location loc) {
  std::string text(what);
  text += ": ";
  text += ErrnoText(err);
  return Error::withPayload(std::move(text), std::make_shared<const ErrnoPayload>(err), loc);
}

int ErrnoOf(const Error& err) {
  const auto* p = err.find<ErrnoPayload>();
  // An error without this payload, including a default one, gives 0.
  return p != nullptr ? p->code() : 0;
}

}  // namespace kelvo
