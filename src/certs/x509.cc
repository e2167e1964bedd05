/*
 * Reads facts out of parsed certificates: the subject's common name, the validity bounds as UTC
 * instants, the DER encoding, and a one-line name. Buffers OpenSSL allocates are freed by owning
 * wrappers, and its error queue is cleared wherever a failure becomes an empty or zero result.
 */
#include "certs/x509.h"

#include <time.h>

#include <chrono>

namespace kelvo::certs {
namespace {

Instant asn1Instant(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Instant{};
  }
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 130, tm_mon 0 gives January 2030.
  year_month_day ymd{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                     day(static_cast<unsigned>(tm.tm_mday))};
  sys_seconds at = sys_days(ymd) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return Instant::utcSeconds(at.time_since_epoch().count());
}

}  // namespace

std::string CommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  std::string out;
  // Each search starts after the previous index, so every CN entry is visited and out ends holding
  // the last decodable one.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) {
      ERR_clear_error();
      continue;  // not text: it cannot name a host
    }
    OpensslBufPtr<unsigned char> owned(utf8);
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  }
  return out;
}

Instant NotBefore(const X509* cert) { return asn1Instant(X509_get0_notBefore(cert)); }
Instant NotAfter(const X509* cert) { return asn1Instant(X509_get0_notAfter(cert)); }

Result<std::string> CertDER(const X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len < 0) {
    return opensslError("encode certificate");
  }
  OpensslBufPtr<unsigned char> owned(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Clearing ASN1_STRFLGS_ESC_MSB passes non-ASCII bytes through instead of escaping them.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  // data points into the BIO's buffer, so it is copied before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace kelvo::certs
