// The secrets file: the bundle as JSON, read strictly and written whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "certs/pem.h"
#include "certs/pem_block.h"
#include "certs/sec1.h"

namespace kelvo::certs {
namespace {

using nlohmann::json;

enum class Member { none, cert, key, expires };

// Unicode simple case folding maps only two non-ASCII characters onto the
// letters of our member names: KELVIN SIGN to "k" and LATIN SMALL LETTER LONG S
// to "s". Anything else outside ASCII cannot match.
std::string foldName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (name.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
    } else if (name.substr(i).starts_with("\xC5\xBF")) {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    }
  }
  return out;
}

Member matchMember(std::string_view name) {
  static constexpr std::pair<std::string_view, Member> kMembers[] = {
      {"cert", Member::cert}, {"key", Member::key}, {"expires", Member::expires}};
  for (auto [n, m] : kMembers) {
    if (name == n) {
      return m;
    }
  }
  std::string folded = foldName(name);
  for (auto [n, m] : kMembers) {
    if (folded == n) {
      return m;
    }
  }
  return Member::none;
}

std::string_view memberName(Member m) {
  switch (m) {
    case Member::cert:
      return "cert";
    case Member::key:
      return "key";
    case Member::expires:
      return "expires";
    case Member::none:
      break;
  }
  return "";
}

// The reader's own message quotes the token it was reading ("last read:
// '...'"), which inside "key" is the private key itself. So the message is
// rebuilt from the place and a fixed name of what went wrong; nothing read
// from the file reaches it.
std::string describeSyntaxError(std::string_view text, size_t position, std::string_view what) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"missing closing quote", "unterminated string"},
      {"control character", "invalid character in string"},
      {"ill-formed UTF-8", "invalid UTF-8 in string"},
      {"forbidden character after backslash", "invalid escape in string"},
      {"must be followed by 4 hex digits", "invalid escape in string"},
      {"surrogate", "invalid escape in string"},
      {"invalid number", "invalid number"},
      {"invalid literal", "invalid character"},
      {"invalid comment", "invalid character"},
      {"end of input", "unexpected end of input"},
  };
  std::string_view kind = "invalid character";
  for (auto [needle, name] : kKinds) {
    if (what.find(needle) != std::string_view::npos) {
      kind = name;
      break;
    }
  }
  // The reader counts the byte it stopped at as read; report that byte.
  size_t at = std::min(position == 0 ? 0 : position - 1, text.size());
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "syntax error at line " + std::to_string(line) + ", column " +
         std::to_string(at - lineStart + 1) + ": " + std::string(kind);
}

// Walks the document as events so that members are seen in document order,
// duplicates included (a DOM would keep only one of them). Syntax errors stop
// the walk; the first value error is kept and reported only if the syntax is
// sound, since a broken document is the more useful diagnosis.
class SecretsReader final : public nlohmann::json_sax<json> {
 public:
  PEM pem;
  std::string syntaxError;
  Error valueError;

  bool null() override {
    if (atTop()) {
      return true;  // a top-level null decodes to the empty bundle
    }
    if (atMember()) {
      // Null clears byte members; an instant stays as it was.
      if (current_ == Member::cert) {
        pem.Cert.clear();
      } else if (current_ == Member::key) {
        pem.Key.clear();
      }
    }
    return true;
  }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool string(string_t& val) override {
    if (atTop()) {
      return scalar("string");
    }
    if (!atMember()) {
      return true;
    }
    if (current_ == Member::expires) {
      auto t = parseRFC3339(val);
      if (!t.ok()) {
        keep(t.error());
      } else {
        pem.Expires = std::move(*t);
      }
      return true;
    }
    auto bytes = base64DecodeStd(val);
    if (current_ == Member::key) {
      wipe(val);
    }
    if (!bytes.ok()) {
      keep(bytes.error());
    } else {
      std::string& member = current_ == Member::cert ? pem.Cert : pem.Key;
      wipe(member);  // a repeated member replaces the earlier one
      member = std::move(*bytes);
    }
    return true;
  }

  bool start_object(std::size_t) override { return open("object", true); }
  bool start_array(std::size_t) override { return open("array", false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    if (depth_ == 1 && topIsObject_) {
      current_ = matchMember(val);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntaxError = describeSyntaxError(text_, position, ex.what());
    return false;
  }

  explicit SecretsReader(std::string_view text) : text_(text) {}

 private:
  bool atTop() const { return depth_ == 0; }
  bool atMember() const { return depth_ == 1 && topIsObject_ && current_ != Member::none; }

  void keep(Error err) {
    if (valueError.ok()) {
      valueError = std::move(err);
    }
  }

  bool scalar(std::string_view kind) {
    if (atTop()) {
      keep(Error::make("json: cannot decode " + std::string(kind) + " into a secrets object"));
    } else if (atMember()) {
      keep(Error::make("json: cannot decode " + std::string(kind) + " into member \"" +
                       std::string(memberName(current_)) + "\""));
    }
    return true;
  }

  bool open(std::string_view kind, bool object) {
    if (atTop()) {
      topIsObject_ = object;
      if (!object) {
        scalar(kind);
      }
    } else if (atMember()) {
      scalar(kind);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::string_view text_;
  int depth_ = 0;
  bool topIsObject_ = false;
  Member current_ = Member::none;
};

Result<std::string> encodeJSON(const PEM& pem) {
  auto expires = formatRFC3339(pem.Expires);
  if (!expires.ok()) {
    return expires.error();
  }
  // Base64 and RFC 3339 text need no JSON escaping.
  std::string out = "{\"cert\":\"";
  out += base64Encode(pem.Cert);
  out += "\",\"key\":\"";
  out += base64Encode(pem.Key);
  out += "\",\"expires\":\"";
  out += *expires;
  out += "\"}";
  return out;
}

// Far more than any secrets file holds (a few kilobytes); a larger file is not
// one, and reading /dev/zero must not end in an allocation failure.
constexpr size_t kMaxSecretsFileSize = 1 << 20;

Error writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return ErrnoError("write " + path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Result<PEM> PEMFromJSON(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error::make("invalid character 'ï' looking for beginning of value");
  }
  SecretsReader reader(text);
  try {
    json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    // Its message may quote what it read; see describeSyntaxError.
    return Error::make("invalid JSON");
  }
  if (!reader.syntaxError.empty()) {
    return Error::make(reader.syntaxError);
  }
  if (!reader.valueError.ok()) {
    return reader.valueError;
  }
  return std::move(reader.pem);
}

Result<PEM> PEMFromFile(const std::string& fname) {
  auto bytes = ReadWholeFile(fname, kMaxSecretsFileSize);
  if (!bytes.ok()) {
    return bytes.error().wrap("readfile");
  }
  auto pem = PEMFromJSON(*bytes);
  wipe(*bytes);
  if (!pem.ok()) {
    return pem.error().wrap("decode");
  }
  return pem;
}

Error PEM::CreateFile(const std::string& fname) const {
  Fd fd(::open(fname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
  if (!fd) {
    return ErrnoError("open " + fname, errno).wrap("creating file");
  }
  // A secrets file that is there must be whole: the reader cannot tell a
  // truncated one from a damaged one, and exclusive creation would refuse the
  // retry. So a failure from here on removes what was created.
  auto fail = [&](Error err) {
    fd.close();
    ::unlink(fname.c_str());
    return err;
  };
  auto text = encodeJSON(*this);
  if (!text.ok()) {
    return fail(text.error().wrap("encoding secrets to JSON"));
  }
  if (Error err = writeAll(fd.get(), fname, *text); !err.ok()) {
    return fail(err.wrap("writing to secrets file"));
  }
  // On the disk before we report success: after a power loss the file would
  // otherwise be there but empty, and exclusive creation would refuse a retry.
  if (::fsync(fd.get()) != 0) {
    return fail(ErrnoError("fsync " + fname, errno).wrap("writing to secrets file"));
  }
  fd.close();  // nothing was buffered, so closing has nothing left to report
  return Error();
}

}  // namespace kelvo::certs
