#include "certs/acme/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "base/file.h"
#include "base/sys_error.h"

namespace kelvo::certs::acme {

namespace {

bool validKey(const std::string& key) {
  if (key.empty() || key.front() == '/') {
    return false;
  }
  std::string_view rest = key;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

std::atomic<unsigned> tmpCounter{0};

std::string tmpSuffix() {
  return std::to_string(::getpid()) + "-" + std::to_string(tmpCounter.fetch_add(1));
}

// Makes a rename or a creation inside `dir` survive a power loss. Returns an errno.
int syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return errno;
  }
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Creates `dir` and its missing parents, each 0700: what lies below holds
// private keys, whatever the umask allows. Returns an errno.
int makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    std::filesystem::path parent = cur.empty() ? std::filesystem::path(".") : cur;
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      if (int err = syncDir(parent.string()); err != 0) {
        return err;
      }
      continue;
    }
    struct stat st;
    if (errno != EEXIST || ::stat(cur.c_str(), &st) != 0) {
      return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
      return ENOTDIR;
    }
  }
  return 0;
}

// Writes a new file `path` with exactly `mode`, synced. Returns an errno;
// on failure the file may be left behind.
int writeNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) {
    return errno;
  }
  size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = errno;
      break;
    }
    off += size_t(n);
  }
  // The umask may have narrowed the mode; widen it back only as far as asked.
  if (err == 0 && ::fchmod(fd.get(), mode) != 0) {
    err = errno;
  }
  // Before the rename that publishes it: a power loss must not leave the new
  // name on an empty file.
  if (err == 0 && ::fsync(fd.get()) != 0) {
    err = errno;
  }
  // Reported: a delayed write error may surface only here.
  if (::close(fd.release()) != 0 && err == 0) {
    err = errno;
  }
  return err;
}

// The number of a version folder's name ("v12" → 12), or nothing.
std::optional<uint64_t> versionNumber(std::string_view name) {
  if (name.size() < 2 || name.front() != 'v') {
    return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) {
    return std::nullopt;
  }
  return n;
}

// The version numbers below `dir`, newest first.
std::vector<uint64_t> versionsIn(const std::string& dir) {
  std::vector<uint64_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto n = versionNumber(it->path().filename().string());
    std::error_code typeErr;
    if (n && it->is_directory(typeErr)) {
      out.push_back(*n);
    }
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

}  // namespace

const Error& errNotStored() {
  static const Error e = Error::make("not stored");
  return e;
}

std::string SafeKey(std::string_view name) {
  std::string out;
  for (char c : name) {
    char l = char(std::tolower(static_cast<unsigned char>(c)));
    if (l == '*') {
      out += "wildcard_";
    } else if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '-' ||
               l == '_') {
      out += l;
    } else {
      out += '_';
    }
  }
  // A part made only of points would climb out of the storage.
  if (out.find_first_not_of('.') == std::string::npos) {
    out = "_" + out;
  }
  return out;
}

std::string FileStorage::Path(const std::string& key) const {
  return (std::filesystem::path(root_) / key).string();
}

bool FileStorage::Exists(const std::string& key) const {
  struct stat st;
  return validKey(key) && ::stat(Path(key).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error FileStorage::Store(const std::string& key, std::string_view bytes, mode_t mode) const {
  if (!validKey(key)) {
    return Error::make("storing " + key + ": invalid key");
  }
  std::filesystem::path target(Path(key));
  const std::string dir = target.parent_path().string();
  if (int err = makeDirs(dir); err != 0) {
    return ErrnoError("storing " + key, err);
  }
  std::string tmp = target.string() + ".tmp-" + tmpSuffix();
  int err = writeNewFile(tmp, bytes, mode);
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    return ErrnoError("storing " + key, err);
  }
  if (int syncErr = syncDir(dir); syncErr != 0) {
    return ErrnoError("storing " + key, syncErr);
  }
  return Error();
}

Error FileStorage::StoreVersion(const std::string& key, const std::vector<File>& files) const {
  if (!validKey(key)) {
    return Error::make("storing " + key + ": invalid key");
  }
  for (const auto& f : files) {
    if (!validKey(f.name) || f.name.find('/') != std::string::npos) {
      return Error::make("storing " + key + ": invalid file name " + f.name);
    }
  }
  const std::string dir = Path(key);
  if (int err = makeDirs(dir); err != 0) {
    return ErrnoError("storing " + key, err);
  }
  // Filled under a name no reader looks at, then renamed into place whole.
  const std::string tmp = dir + "/.tmp-" + tmpSuffix();
  auto fail = [&](int err) {
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
    return ErrnoError("storing " + key, err);
  };
  if (::mkdir(tmp.c_str(), 0700) != 0) {
    return ErrnoError("storing " + key, errno);
  }
  for (const auto& f : files) {
    if (int err = writeNewFile(tmp + "/" + f.name, f.bytes, f.mode); err != 0) {
      return fail(err);
    }
  }
  if (int err = syncDir(tmp); err != 0) {
    return fail(err);
  }
  auto existing = versionsIn(dir);
  uint64_t number = existing.empty() ? 1 : existing.front() + 1;
  // A concurrent writer may take a number first: a folder is never renamed
  // over one that has files in it, so try the next.
  constexpr int kAttempts = 16;
  for (int attempt = 0;; ++attempt, ++number) {
    if (::rename(tmp.c_str(), (dir + "/v" + std::to_string(number)).c_str()) == 0) {
      break;
    }
    if ((errno != EEXIST && errno != ENOTEMPTY) || attempt + 1 == kAttempts) {
      return fail(errno);
    }
  }
  if (int err = syncDir(dir); err != 0) {
    return ErrnoError("storing " + key, err);
  }
  for (uint64_t old : versionsIn(dir)) {
    if (old + 1 < number) {
      std::error_code ignored;  // a leftover is harmless: readers try the newest first
      std::filesystem::remove_all(dir + "/v" + std::to_string(old), ignored);
    }
  }
  return Error();
}

std::vector<std::string> FileStorage::Versions(const std::string& key) const {
  std::vector<std::string> out;
  if (!validKey(key)) {
    return out;
  }
  for (uint64_t n : versionsIn(Path(key))) {
    out.push_back(key + "/v" + std::to_string(n));
  }
  return out;
}

Result<std::string> FileStorage::Load(const std::string& key) const {
  if (!validKey(key)) {
    return Error::make("loading " + key + ": invalid key");
  }
  auto bytes = ReadWholeFile(Path(key));
  if (!bytes.ok()) {
    if (ErrnoOf(bytes.error()) == ENOENT) {
      return errNotStored().wrap("loading " + key);
    }
    return bytes.error().wrap("loading " + key);
  }
  return bytes;
}

}  // namespace kelvo::certs::acme
