// File storage rooted at one directory: the ACME account and every managed
// certificate with its key and metadata live below it.
//
//   FileStorage store("/var/lib/gateway/certs");
//   if (auto err = store.Store("certificates/x/x.key", pem, 0600); !err.ok()) ...
//   auto bytes = store.Load("certificates/x/x.key");
//
// Each file is written whole or not at all: the bytes go to a temporary file
// beside it that is renamed over the target, so a crash or a failure never
// leaves a half-written file. Keys are written with mode 0600 and never
// logged. Any number of threads may use one storage; writes of the same key
// race only in which whole version wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::certs::acme {

class FileStorage {
 public:
  explicit FileStorage(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }

  // Writes `bytes` under `key` (a relative path of "/"-separated parts),
  // creating directories (0700) as needed. Errors: "storing <key>: ...".
  Error Store(const std::string& key, std::string_view bytes, mode_t mode) const;

  // The bytes stored under `key`. Errors: "loading <key>: ..."; a missing
  // file is reported with errNotStored() as the cause.
  Result<std::string> Load(const std::string& key) const;

  bool Exists(const std::string& key) const;

  // The absolute path of `key`.
  std::string Path(const std::string& key) const;

 private:
  std::string root_;
};

// The cause when a key has never been stored: "not stored".
const Error& errNotStored();

// A name turned into one safe path part: lower case, "*" written as
// "wildcard_", and anything outside [a-z0-9.-_] as "_".
std::string SafeKey(std::string_view name);

}  // namespace kelvo::certs::acme
