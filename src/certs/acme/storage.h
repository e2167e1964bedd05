// File storage rooted at one directory: the ACME account and every managed
// certificate with its key and metadata live below it.
//
//   FileStorage store("/var/lib/gateway/certs");
//   if (auto err = store.Store("certificates/x/x.key", pem, 0600); !err.ok()) ...
//   auto bytes = store.Load("certificates/x/x.key");
//
// Each file is written whole or not at all: the bytes go to a temporary file
// beside it that is synced and renamed over the target, and the folder is
// synced after, so neither a crash nor a power loss leaves a half-written
// file. Files that only make sense together (a certificate and its key) are
// stored as one version: a new folder, filled and synced, made visible by
// one rename. Folders are created 0700; keys are written with mode 0600 and
// never logged. Any number of threads (and processes) may use one storage;
// writes of the same key race only in which whole version wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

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

  // One file of a version: `name` is a single path part.
  struct File {
    std::string name;
    std::string_view bytes;
    mode_t mode;
  };

  // Stores `files` together as the newest version below `key` ("<key>/v<n>",
  // n one more than the newest there), so that a reader finds either all of
  // them or none. Versions older than the one before are removed: that one
  // stays for a reader that finds the newest unusable. Errors: "storing
  // <key>: ...".
  Error StoreVersion(const std::string& key, const std::vector<File>& files) const;

  // The keys of the versions stored below `key`, newest first; empty when
  // there are none (or `key` is invalid).
  std::vector<std::string> Versions(const std::string& key) const;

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
