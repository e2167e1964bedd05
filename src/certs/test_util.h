// Helpers for the certs tests: a private temporary directory and whole-file
// reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "certs/pem.h"

namespace kelvo::certs::testutil {

// A directory of its own, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "certs-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The file's bytes, or "" when it cannot be read (the test fails then).
inline std::string readFile(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? *bytes : std::string();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A secrets file of `pem` damaged inside its "key" member, so that the reader
// fails while it reads the key's text.
struct DamagedSecrets {
  std::string name;
  std::string json;
};

inline std::vector<DamagedSecrets> DamagedInsideKey(const PEM& pem) {
  std::string cert = base64Encode(pem.Cert);
  std::string key = base64Encode(pem.Key);
  std::string head = "{\"cert\":\"" + cert + "\",\"key\":";
  std::string tail = ",\"expires\":\"2030-01-02T03:04:05Z\"}";
  auto at = [&](size_t i, std::string_view insert) {
    return head + "\"" + key.substr(0, i) + std::string(insert) + key.substr(i) + "\"" + tail;
  };
  return {
      {"cut inside the key", head + "\"" + key.substr(0, 200)},
      {"control character in the key", at(150, "\x01")},
      {"line feed in the key", at(150, "\n")},
      {"invalid escape in the key", at(150, "\\x")},
      {"short unicode escape in the key", at(150, "\\u12")},
      {"invalid UTF-8 in the key", at(150, "\xff")},
      {"not base64 in the key", at(150, "*")},
      {"key without quotes", head + key + tail},
      {"key in an array", head + "[\"" + key + "\"]" + tail},
      {"missing comma after the key", head + "\"" + key + "\"" + tail.substr(1)},
  };
}

// The first run of 8 or more characters of the key, as PEM text or as the
// file's base64 of it, that appears in `shown`; empty when none does.
inline std::string LeakedKeyText(const PEM& pem, std::string_view shown) {
  constexpr size_t kRun = 8;
  for (const std::string& form : {pem.Key, base64Encode(pem.Key)}) {
    for (size_t i = 0; i + kRun <= form.size(); ++i) {
      std::string_view run(form.data() + i, kRun);
      if (run.find('\n') == std::string_view::npos && shown.find(run) != std::string_view::npos) {
        return std::string(run);
      }
    }
  }
  return "";
}

}  // namespace kelvo::certs::testutil
