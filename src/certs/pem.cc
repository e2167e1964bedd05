#include "certs/pem.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "certs/pem_block.h"

namespace kelvo::certs {
namespace {

constexpr std::string_view kECPrivateKeyType = "EC PRIVATE KEY";
constexpr std::string_view kCertificateType = "CERTIFICATE";

// ---- SEC 1 keys ----

struct Curve {
  int nid;
  // The DER of the curve's object identifier, tag and length included.
  std::string_view oid;
  // Byte length of the group order, which is also the field's for these curves.
  size_t size;
};

using namespace std::string_view_literals;

constexpr Curve kCurves[] = {
    {NID_secp224r1, "\x06\x05\x2b\x81\x04\x00\x21"sv, 28},
    {NID_X9_62_prime256v1, "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"sv, 32},
    {NID_secp384r1, "\x06\x05\x2b\x81\x04\x00\x22"sv, 48},
    {NID_secp521r1, "\x06\x05\x2b\x81\x04\x00\x23"sv, 66},
};

// The supported curve of an EC key, or nullptr.
const Curve* curveOf(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return nullptr;
  }
  char name[80];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  int nid = OBJ_sn2nid(name);
  for (const Curve& c : kCurves) {
    if (c.nid == nid) {
      return &c;
    }
  }
  return nullptr;
}

std::string derLength(size_t n) {
  if (n < 0x80) {
    return std::string(1, static_cast<char>(n));
  }
  std::string bytes;
  for (; n > 0; n >>= 8) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  }
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += derLength(content.size());
  out += content;
  return out;
}

Result<std::string> paddedBignum(const EVP_PKEY* key, const char* param, size_t size) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
    return opensslError(std::string("missing ") + param);
  }
  BignumPtr bn(raw);
  std::string out(size, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) <
      0) {
    return Error::make(std::string(param) + " does not fit the curve");
  }
  return out;
}

// ECPrivateKey of RFC 5915 written by hand: OpenSSL keeps whatever point form
// and parameter encoding a parsed key came with, but the file must always hold
// a named curve and an uncompressed point.
Result<std::string> marshalSEC1(const EVP_PKEY* key) {
  const Curve* curve = curveOf(key);
  if (curve == nullptr) {
    return Error::make("x509: unknown elliptic curve");
  }
  auto priv = paddedBignum(key, OSSL_PKEY_PARAM_PRIV_KEY, curve->size);
  if (!priv.ok()) {
    return priv.error();
  }
  auto x = paddedBignum(key, OSSL_PKEY_PARAM_EC_PUB_X, curve->size);
  if (!x.ok()) {
    return x.error();
  }
  auto y = paddedBignum(key, OSSL_PKEY_PARAM_EC_PUB_Y, curve->size);
  if (!y.ok()) {
    return y.error();
  }
  std::string point = std::string("\x00\x04"sv) + *x + *y;  // unused bits, uncompressed
  std::string body = std::string("\x02\x01\x01"sv) + tlv(0x04, *priv) + tlv(0xa0, curve->oid) +
                     tlv(0xa1, tlv(0x03, point));
  return tlv(0x30, body);
}

Result<EvpPkeyPtr> decodeKey(std::string_view der, const char* structure, const char* type) {
  EVP_PKEY* raw = nullptr;
  OsslDecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, type,
                                                      EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) {
    return opensslError("no key decoder");
  }
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    return opensslError("malformed private key");
  }
  return EvpPkeyPtr(raw);
}

bool namedCurveEncoding(const EVP_PKEY* key) {
  char enc[32];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, enc, sizeof enc, &len) !=
      1) {
    // Keys that do not report it use the default, a named curve.
    ERR_clear_error();
    return true;
  }
  return std::string_view(enc, len) == OSSL_PKEY_EC_ENCODING_GROUP;
}

// The whole key is checked (scalar in range, point on the curve and matching
// the scalar) so that a corrupt file fails here and not in a TLS handshake.
Error checkKey(EVP_PKEY* key) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) {
    return opensslError("invalid key");
  }
  return Error();
}

// Reads one DER header; false when it does not fit in `der`.
bool derHeader(std::string_view& der, unsigned char* tag, size_t* len) {
  if (der.size() < 2) {
    return false;
  }
  *tag = static_cast<unsigned char>(der[0]);
  size_t n = static_cast<unsigned char>(der[1]);
  size_t used = 2;
  if (n & 0x80) {
    size_t bytes = n & 0x7f;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) {
      return false;
    }
    n = 0;
    for (size_t i = 0; i < bytes; ++i) {
      n = n << 8 | static_cast<unsigned char>(der[2 + i]);
    }
    used += bytes;
  }
  if (der.size() - used < n) {
    return false;
  }
  der.remove_prefix(used);
  *len = n;
  return true;
}

// OpenSSL's decoder takes PKCS #8 for SEC 1 as readily as SEC 1 itself, so
// the outline is checked first: SEQUENCE { INTEGER 1, OCTET STRING, ... }.
Error checkSEC1Outline(std::string_view der) {
  unsigned char tag;
  size_t len;
  if (!derHeader(der, &tag, &len) || tag != 0x30) {
    return Error::make("x509: failed to parse EC private key: not a SEQUENCE");
  }
  der = der.substr(0, len);
  if (!derHeader(der, &tag, &len) || tag != 0x02) {
    return Error::make("x509: failed to parse EC private key: no version");
  }
  if (len != 1 || der[0] != 1) {
    return Error::make("x509: unknown EC private key version");
  }
  der.remove_prefix(len);
  if (!derHeader(der, &tag, &len) || tag != 0x04) {
    return Error::make("x509: failed to parse EC private key: not SEC 1 (PKCS #8?)");
  }
  return Error();
}

Result<EvpPkeyPtr> parseSEC1(std::string_view der) {
  if (Error err = checkSEC1Outline(der); !err.ok()) {
    return err;
  }
  auto key = decodeKey(der, "type-specific", "EC");
  if (!key.ok()) {
    return Error::make("x509: failed to parse EC private key (" + key.error().text() + ")");
  }
  if (curveOf(key->get()) == nullptr || !namedCurveEncoding(key->get())) {
    return Error::make("x509: unknown elliptic curve");
  }
  if (Error err = checkKey(key->get()); !err.ok()) {
    return err.wrap("x509: invalid elliptic curve private key");
  }
  return key;
}

Result<X509Ptr> parseCertificate(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return opensslError("x509: malformed certificate");
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::make("x509: trailing data");
  }
  return cert;
}

// Overwrites a copy of key material that we are done with, so that it does
// not linger in freed memory (a core file, a later allocation).
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// ---- JSON ----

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

// ---- TLS ----

std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    out += (i > 0 ? " " : "") + types[i];
  }
  return out + "]";
}

Result<EvpPkeyPtr> parseAnyPrivateKey(std::string_view der) {
  auto key = decodeKey(der, nullptr, nullptr);
  if (!key.ok()) {
    return Error::make("tls: failed to parse private key");
  }
  int type = EVP_PKEY_get_base_id(key->get());
  bool supported = type == EVP_PKEY_RSA || type == EVP_PKEY_ED25519 ||
                   (type == EVP_PKEY_EC && curveOf(key->get()) != nullptr);
  if (!supported) {
    return Error::make("tls: failed to parse private key");
  }
  return key;
}

}  // namespace

Result<PEM> ToPEM(EVP_PKEY* key, std::string_view certDer, Instant expires) {
  auto der = key != nullptr ? marshalSEC1(key) : Result<std::string>(Error::make("no key"));
  if (!der.ok()) {
    return der.error().wrap("Unable to marshal ECDSA private key");
  }
  return PEM{encodePEMBlock(kCertificateType, certDer), encodePEMBlock(kECPrivateKeyType, *der),
             std::move(expires)};
}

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

Result<KeyAndCert> PEM::KeyCert() const {
  auto keyBlock = decodePEMBlock(Key);
  if (!keyBlock) {
    return Error::make("parse PEM key");
  }
  auto certBlock = decodePEMBlock(Cert);
  if (!certBlock) {
    return Error::make("parse PEM cert");
  }
  auto key = parseSEC1(keyBlock->bytes);
  wipe(keyBlock->bytes);
  if (!key.ok()) {
    return key.error().wrap("parse key");
  }
  auto cert = parseCertificate(certBlock->bytes);
  if (!cert.ok()) {
    return cert.error().wrap("parse cert");
  }
  return KeyAndCert{std::move(*key), std::move(*cert)};
}

Result<TLSCertificate> PEM::TLS() const {
  std::vector<std::string> chainDer;
  std::vector<std::string> skipped;
  std::string_view rest = Cert;
  while (auto block = decodePEMBlock(rest, &rest)) {
    if (block->type == kCertificateType) {
      chainDer.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(std::move(block->type));
    }
  }
  if (chainDer.empty()) {
    if (skipped.empty()) {
      return Error::make("tls: failed to find any PEM data in certificate input");
    }
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Error::make(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Error::make(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        typeList(skipped));
  }

  skipped.clear();
  std::optional<PEMBlock> keyBlock;
  rest = Key;
  while (auto block = decodePEMBlock(rest, &rest)) {
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      keyBlock = std::move(block);
      break;
    }
    skipped.push_back(std::move(block->type));
  }
  if (!keyBlock) {
    if (skipped.empty()) {
      return Error::make("tls: failed to find any PEM data in key input");
    }
    if (skipped.size() == 1 && skipped[0] == kCertificateType) {
      return Error::make(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error::make(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        typeList(skipped));
  }

  TLSCertificate out;
  for (const std::string& der : chainDer) {
    auto cert = parseCertificate(der);
    if (!cert.ok()) {
      return cert.error();
    }
    out.chain.push_back(std::move(*cert));
  }
  auto key = parseAnyPrivateKey(keyBlock->bytes);
  wipe(keyBlock->bytes);
  if (!key.ok()) {
    return key.error();
  }
  EVP_PKEY* pub = X509_get0_pubkey(out.chain.front().get());
  if (pub == nullptr) {
    ERR_clear_error();
    return Error::make("tls: unknown public key algorithm");
  }
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key->get())) {
    return Error::make("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return Error::make("tls: private key does not match public key");
  }
  out.key = std::move(*key);
  return out;
}

}  // namespace kelvo::certs
