// kelvo-ca: makes a tunnel certificate authority, issues tunnel secrets files
// from it, and shows what a secrets file holds.
//
//   kelvo-ca init --domain tunnels.example.com --out ca.json
//   kelvo-ca issue --ca ca.json --out my-tunnel-1.json my-tunnel-1
//   kelvo-ca show my-tunnel-1.json

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/error.h"
#include "base/instant.h"
#include "base/version.h"
#include "certs/ca.h"
#include "certs/pem.h"
#include "certs/x509.h"

namespace kelvo::cmd::ca {
namespace {

using certs::PEM;

Error runInit(const std::string& domain, const std::string& out, int days) {
  if (days <= 0) {
    return Error::make("--days must be positive");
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
  auto pem = loaded->ca.CreateTunnelCerts(name);
  if (!pem.ok()) {
    return pem.error();
  }
  if (Error err = pem->CreateFile(out); !err.ok()) {
    return err;
  }
  std::cout << "host: " << name << "." << loaded->domain << "\nexpires: " << formatV(pem->Expires)
            << "\n";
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
  } else {
    err = runShow(file);
  }
  if (!err.ok()) {
    std::cerr << "Error: " << err.text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kelvo::cmd::ca

int main(int argc, char** argv) { return kelvo::cmd::ca::run(argc, argv); }
