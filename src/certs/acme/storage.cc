#include "certs/acme/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kelvo::certs::acme {

namespace {

Error sysError(const std::string& what, int err) {
  return Error::make(what + ": " + std::strerror(err));
}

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
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) {
    return Error::make("storing " + key + ": " + ec.message());
  }
  std::string tmp = target.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(tmpCounter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return sysError("storing " + key, errno);
  }
  size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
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
  if (err == 0 && ::fchmod(fd, mode) != 0) {
    err = errno;
  }
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
  }
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    return sysError("storing " + key, err);
  }
  return Error();
}

Result<std::string> FileStorage::Load(const std::string& key) const {
  if (!validKey(key)) {
    return Error::make("loading " + key + ": invalid key");
  }
  int fd = ::open(Path(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return errNotStored().wrap("loading " + key);
    }
    return sysError("loading " + key, errno);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysError("loading " + key, err);
    }
    if (n == 0) {
      break;
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kelvo::certs::acme
