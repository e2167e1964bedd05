/*
 * Fetches the OCSP response for a leaf certificate from the first responder URL the certificate
 * names, and returns the response's raw DER bytes for stapling. The steps run in order: build a
 * request from the leaf/issuer certificate ID, POST it, parse the reply, require a successful
 * responder status, verify the signature against the issuer, find the entry for that same ID,
 * check that it is current, and require "good". A certificate with no responder URL yields an
 * empty string rather than an error, and every other failure becomes an "ocsp: ..." error.
 */
#include "certs/acme/ocsp.h"

#include <openssl/ocsp.h>

namespace kelvo::certs::acme {

namespace {

using OcspRequestPtr = std::unique_ptr<OCSP_REQUEST, OpensslFree<OCSP_REQUEST_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, OpensslFree<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, OpensslFree<OCSP_BASICRESP_free>>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, OpensslFree<OCSP_CERTID_free>>;

// Deleter for the string stack that X509_get1_ocsp returns; X509_email_free releases both the
// strings and the stack.
void freeStrings(STACK_OF(OPENSSL_STRING) * s) { X509_email_free(s); }
using StringStackPtr = std::unique_ptr<STACK_OF(OPENSSL_STRING), OpensslFree<freeStrings>>;

// A response may be this old, or this far ahead of our clock, and still count.
constexpr long kClockSkewSeconds = 300;

}  // namespace

Result<std::string> FetchOCSPStaple(const HttpClient& http, X509* leaf, X509* issuer) {
  StringStackPtr urls(X509_get1_ocsp(leaf));
  // Checked before the issuer, so a leaf without a responder succeeds with an empty staple even
  // when `issuer` is null.
  if (!urls || sk_OPENSSL_STRING_num(urls.get()) == 0) {
    return std::string();
  }
  // Only the first URL is tried, even when the certificate lists several.
  std::string url = sk_OPENSSL_STRING_value(urls.get(), 0);
  if (issuer == nullptr) {
    return Error::make("ocsp: no issuer certificate in the chain");
  }
  OcspCertIdPtr id(OCSP_cert_to_id(nullptr, leaf, issuer));
  OcspRequestPtr req(OCSP_REQUEST_new());
  // The request takes ownership of the ID it is given, so it gets a copy; `id` stays owned here
  // because OCSP_resp_find_status needs it later to match the answer.
  if (!id || !req || OCSP_request_add0_id(req.get(), OCSP_CERTID_dup(id.get())) == nullptr) {
    return opensslError("ocsp: request");
  }
  unsigned char* der = nullptr;
  int len = i2d_OCSP_REQUEST(req.get(), &der);
  // Takes ownership of the encoded buffer at once, so it is freed on every return path below.
  OpensslBufPtr<unsigned char> owned(der);
  if (len <= 0) {
    return opensslError("ocsp: encode request");
  }
  auto res = http.Do({.method = "POST",
                      .url = url,
                      .headers = {"Content-Type: application/ocsp-request"},
                      .body = std::string(reinterpret_cast<char*>(der), size_t(len))});
  if (!res.ok()) {
    return res.error().wrap("ocsp");
  }
  if (res->status != 200) {
    return Error::make("ocsp: http " + std::to_string(res->status));
  }
  auto* p = reinterpret_cast<const unsigned char*>(res->body.data());
  // d2i advances `p`, not `res->body`, so the body is still intact when it is returned at the end.
  OcspResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, long(res->body.size())));
  if (!resp) {
    return opensslError("ocsp: malformed response");
  }
  // A well-formed reply that refuses, such as "trylater", fails here and carries the responder's
  // status name in the error.
  if (int st = OCSP_response_status(resp.get()); st != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return Error::make(std::string("ocsp: responder says ") + OCSP_response_status_str(st));
  }
  OcspBasicPtr basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) {
    return opensslError("ocsp: no basic response");
  }
  // The issuer is the trust anchor here: the signer must be it or a responder
  // it certified for OCSP signing.
  STACK_OF(X509)* anchors = sk_X509_new_null();
  // The stack only lists the issuer as a trusted signer; sk_X509_free below releases the stack and
  // leaves `issuer` alone.
  sk_X509_push(anchors, issuer);
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), issuer);
  // OCSP_TRUSTOTHER lets a signer found in `anchors` be accepted directly, and `store` lets a
  // delegated responder certificate chain up to the issuer. A value of 0 or below means
  // verification failed.
  int verified = OCSP_basic_verify(basic.get(), anchors, store.get(), OCSP_TRUSTOTHER);
  sk_X509_free(anchors);
  if (verified <= 0) {
    return opensslError("ocsp: response signature");
  }
  int status = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  // The lookup uses the ID sent in the request, so a signed answer about some other certificate is
  // rejected.
  if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked, &thisUpdate,
                            &nextUpdate) != 1) {
    return Error::make("ocsp: response does not cover the certificate");
  }
  // The -1 turns off the maximum-age check, so only the 300 s skew applies. For example, a
  // thisUpdate 4 minutes ahead of the local clock still passes, while 6 minutes ahead fails.
  if (OCSP_check_validity(thisUpdate, nextUpdate, kClockSkewSeconds, -1) != 1) {
    return opensslError("ocsp: response out of date");
  }
  if (status != V_OCSP_CERTSTATUS_GOOD) {
    return Error::make(std::string("ocsp: certificate status ") + OCSP_cert_status_str(status));
  }
  // The staple is the exact byte string the responder sent, not a re-encoding.
  return res->body;
}

}  // namespace kelvo::certs::acme
