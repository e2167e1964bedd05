// kelvo-ca: makes a tunnel certificate authority, issues tunnel secrets files
// from it, and shows what a secrets file holds.
//
//   kelvo-ca init --domain tunnels.example.com --out ca.json
//   kelvo-ca issue --ca ca.json --out my-tunnel-1.json my-tunnel-1
//   kelvo-ca show my-tunnel-1.json
//   kelvo-ca cert ca.json > ca.pem      # the certificate a gateway trusts, without the key

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/error.h"
#include "base/instant.h"
#include "base/text.h"
#include "base/version.h"
#include "certs/ca.h"
#include "certs/dnsname.h"
#include "certs/pem.h"
#include "certs/pem_block.h"
#include "certs/x509.h"

namespace kelvo::cmd::ca {
namespace {

using certs::PEM;

// X.509's upper bound for a common name, which is where a tunnel's host name
// goes: a longer one fails deep inside the signing with an ASN.1 error.
constexpr size_t kMaxCommonNameLength = 64;
// The longest domain that still leaves room for the shortest tunnel name and its point.
constexpr size_t kMaxDomainLength = kMaxCommonNameLength - 1 - certs::kMinTunnelNameLength;
constexpr size_t kMaxLabelLength = 63;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What is wrong with `domain` as a host name's DNS suffix; empty when nothing.
std::string domainProblem(std::string_view domain) {
  if (domain.empty()) {
    return "it is empty";
  }
  size_t start = 0;
  while (true) {
    size_t end = domain.find('.', start);
    std::string_view label =
        domain.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty()) {
      return "it has an empty label (a point at the start or end, or two in a row)";
    }
    if (label.size() > kMaxLabelLength) {
      return "the label " + quote(label) + " is longer than 63 characters";
    }
    for (char c : label) {
      if (c != '-' && !isAlnum(c)) {
        return quote(std::string_view(&c, 1)) + " is not allowed";
      }
    }
    if (label.front() == '-' || label.back() == '-') {
      return "the label " + quote(label) + " begins or ends with a hyphen";
    }
    if (end == std::string_view::npos) {
      return "";
    }
    start = end + 1;
  }
}

Error checkDomain(const std::string& domain) {
  if (std::string problem = domainProblem(domain); !problem.empty()) {
    return Error::make("--domain " + quote(domain) + " is not a DNS name: " + problem +
                       "; a domain is labels of 1 to 63 ASCII letters, digits and inner hyphens, "
                       "joined by points (tunnels.example.com)");
  }
  if (domain.size() > kMaxDomainLength) {
    return Error::make("--domain " + quote(domain) + " is " + std::to_string(domain.size()) +
                       " characters long: a tunnel's host name (a name of at least " +
                       std::to_string(certs::kMinTunnelNameLength) +
                       " characters, a point, the domain) must fit the " +
                       std::to_string(kMaxCommonNameLength) +
                       " characters of a certificate's common name, so the domain may have at "
                       "most " +
                       std::to_string(kMaxDomainLength));
  }
  return Error();
}

// An authority signs certificates: basic constraints CA:TRUE, and key usage
// keyCertSign when the certificate restricts its key's usage at all. A tunnel's
// secrets file given as --ca would otherwise sign certificates that every
// gateway refuses, and the mistake would show only there. `taker` names what
// was given the file, for the message.
Error checkAuthority(const std::string& caFile, const X509* authority, const std::string& taker) {
  X509* cert = const_cast<X509*>(authority);
  uint32_t flags = X509_get_extension_flags(cert);
  bool isCA = (flags & EXFLAG_CA) != 0;
  bool canSign = (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) != 0;
  if (isCA && canSign) {
    return Error();
  }
  return Error::make(
      caFile + ": the certificate of " + quote(certs::NameText(X509_get_subject_name(cert))) +
      " is not a certificate authority (it needs basic constraints CA:TRUE and key "
      "usage keyCertSign); " +
      taker + " takes the file that \"kelvo-ca init\" made, not a tunnel's secrets file");
}

// Says which characters a tunnel name may hold, and what in `name` breaks the rule.
std::string tunnelNameHint(std::string_view name) {
  std::string what;
  for (char c : name) {
    if (c != '-' && !isAlnum(c)) {
      what = quote(std::string_view(&c, 1)) + " is not allowed";
      break;
    }
  }
  if (what.empty()) {
    what = "a hyphen may not begin or end it, nor follow another";
  }
  return quote(name) + ": " + what + "; a tunnel name is " +
         std::to_string(certs::kMinTunnelNameLength) + " to " +
         std::to_string(certs::kMaxTunnelNameLength) +
         " ASCII letters, digits and hyphens, each hyphen between two letters or digits "
         "(my-app-01)";
}

Error runInit(const std::string& domain, const std::string& out, int days) {
  if (days <= 0) {
    return Error::make("--days must be positive");
  }
  if (Error err = checkDomain(domain); !err.ok()) {
    return err;
  }
  auto pem = certs::NewAuthority({.commonName = domain, .validity = std::chrono::days(days)});
  if (!pem.ok()) {
    return pem.error().wrap("new authority");
  }
  if (Error err = pem->CreateFile(out); !err.ok()) {
    return err;
  }
  std::cout << "authority: " << domain << "\nexpires: " << formatV(pem->Expires) << "\n";
  return Error();
}

Error runIssue(const std::string& caFile, const std::string& out, const std::string& name) {
  auto caPem = certs::PEMFromFile(caFile);
  if (!caPem.ok()) {
    return caPem.error();
  }
  auto loaded = certs::ToCA(*caPem);
  if (!loaded.ok()) {
    return loaded.error();
  }
  if (Error err = checkAuthority(caFile, loaded->ca.Cert(), "--ca"); !err.ok()) {
    return err;
  }
  // A name the library refuses keeps the library's own error, from CreateTunnelCerts.
  std::string host = name + "." + loaded->domain;
  if (certs::IsValidTunnelName(name).ok() && host.size() > kMaxCommonNameLength) {
    size_t room = kMaxCommonNameLength - std::min(kMaxCommonNameLength, loaded->domain.size() + 1);
    return Error::make("host name " + quote(host) + " is " + std::to_string(host.size()) +
                       " characters long, more than the " + std::to_string(kMaxCommonNameLength) +
                       " a certificate's common name holds: under " + quote(loaded->domain) +
                       " a tunnel name may have at most " + std::to_string(room) + " characters");
  }
  auto pem = loaded->ca.CreateTunnelCerts(name);
  if (!pem.ok()) {
    return pem.error();
  }
  if (Error err = pem->CreateFile(out); !err.ok()) {
    return err;
  }
  // Whole seconds in UTC, as the certificate holds it and as init and show print.
  std::cout << "host: " << host
            << "\nexpires: " << formatV(Instant::utcSeconds(pem->Expires.unixSeconds)) << "\n";
  return Error();
}

Error runShow(const std::string& file) {
  auto pem = certs::PEMFromFile(file);
  if (!pem.ok()) {
    return pem.error();
  }
  auto kc = pem->KeyCert();
  if (!kc.ok()) {
    return kc.error();
  }
  const X509* cert = kc->cert.get();
  bool match = EVP_PKEY_eq(X509_get0_pubkey(cert), kc->key.get()) == 1;
  ERR_clear_error();
  std::cout << "common name: " << certs::CommonName(cert) << "\n"
            << "issuer: " << certs::NameText(X509_get_issuer_name(cert)) << "\n"
            << "not before: " << formatV(certs::NotBefore(cert)) << "\n"
            << "not after: " << formatV(certs::NotAfter(cert)) << "\n"
            << "key matches certificate: " << (match ? "yes" : "no") << "\n";
  return Error();
}

// Prints the authority's certificate alone, re-encoded from the parsed
// certificate so that nothing else the file holds can come along. The key's
// PEM is never parsed: a gateway needs the certificate only.
Error runCert(const std::string& file) {
  auto pem = certs::PEMFromFile(file);
  if (!pem.ok()) {
    return pem.error();
  }
  auto block = certs::decodePEMBlock(pem->Cert);
  if (!block) {
    return Error::make("parse PEM cert");
  }
  const auto* der = reinterpret_cast<const unsigned char*>(block->bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &der, long(block->bytes.size())));
  if (!cert) {
    return opensslError("parse cert");
  }
  if (Error err = checkAuthority(file, cert.get(), "kelvo-ca cert"); !err.ok()) {
    return err;
  }
  auto encoded = certs::CertDER(cert.get());
  if (!encoded.ok()) {
    return encoded.error();
  }
  std::cout << certs::encodePEMBlock("CERTIFICATE", *encoded);
  return Error();
}

int run(int argc, char** argv) {
  CLI::App app{"kelvo-ca: the tunnel certificate authority", "kelvo-ca"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(Version()), "Print the version and exit");

  std::string domain, out, caFile, name, file;
  int days = 3650;
  auto* init =
      app.add_subcommand("init", "Create a new authority (key and self-signed certificate)");
  init->add_option("--domain", domain, "Domain the tunnel host names end in")->required();
  init->add_option("--out", out, "Secrets file to create (never overwritten)")->required();
  init->add_option("--days", days, "Validity in days")->capture_default_str();

  std::string issueOut;
  auto* issue = app.add_subcommand("issue", "Issue a tunnel certificate as a new secrets file");
  issue->add_option("--ca", caFile, "The authority's secrets file")->required();
  issue->add_option("--out", issueOut, "Secrets file to create (never overwritten)")->required();
  issue->add_option("name", name, "Tunnel name (first label of the host name)")->required();

  auto* show = app.add_subcommand("show", "Describe a secrets file (never prints the key)");
  show->add_option("file", file, "Secrets file")->required();

  auto* cert = app.add_subcommand(
      "cert",
      "Print the authority's certificate (PEM) to standard output, never its key: what "
      "kelvo-gateway --authority takes");
  cert->add_option("file", file, "The authority's secrets file (from init)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    std::cout << "kelvo-ca version " << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }

  Error err;
  if (init->parsed()) {
    err = runInit(domain, out, days);
  } else if (issue->parsed()) {
    err = runIssue(caFile, issueOut, name);
  } else if (cert->parsed()) {
    err = runCert(file);
  } else {
    err = runShow(file);
  }
  if (!err.ok()) {
    std::cerr << "Error: " << err.text() << "\n";
    if (err.is(certs::errInvalidTunnelName())) {
      std::cerr << tunnelNameHint(name) << "\n";
    }
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kelvo::cmd::ca

int main(int argc, char** argv) { return kelvo::cmd::ca::run(argc, argv); }
