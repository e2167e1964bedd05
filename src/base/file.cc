#include "base/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/sys_error.h"

namespace kelvo {
namespace {

void wipe(std::string& s) { ::explicit_bzero(s.data(), s.size()); }

std::string sizeText(size_t n) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = 1024 * kKiB;
  if (n > 0 && n % kMiB == 0) {
    return std::to_string(n / kMiB) + " MiB";
  }
  if (n > 0 && n % kKiB == 0) {
    return std::to_string(n / kKiB) + " KiB";
  }
  return std::to_string(n) + " bytes";
}

// Appends like `out.append`, but a larger buffer is filled by us and the old
// one wiped before it is freed, so that growing leaves no copy behind.
void appendWiping(std::string& out, const char* data, size_t len) {
  if (out.size() + len > out.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(out.capacity() * 2, out.size() + len));
    bigger.append(out);
    wipe(out);
    out.swap(bigger);
  }
  out.append(data, len);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return ErrnoError("open " + path, errno);
  }
  std::string out;
  // Sized up front where the file says its size, so that usually nothing grows.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  }
  char buf[16384];
  Error err;
  for (;;) {
    if (out.size() > limit) {
      err = Error::make("read " + path + ": file larger than " + sizeText(limit));
      break;
    }
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      err = ErrnoError("read " + path, errno);
      break;
    }
    if (n == 0) {
      break;
    }
    appendWiping(out, buf, static_cast<size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  if (!err.ok()) {
    wipe(out);
    return err;
  }
  return out;
}

}  // namespace kelvo
