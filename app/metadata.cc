#include "metadata.h"

#include <charconv>
#include <cstdio>

#include "sys.h"

std::expected<void, sys::Error> formatMetaPath(const char* kind, const char* key, char* out,
                                               size_t outSize) {
  int n = std::snprintf(out, outSize, kMetaPathTemplate, kind, key);
  if (n < 0 || static_cast<size_t>(n) >= outSize) return std::unexpected(sys::Error{ENAMETOOLONG});
  return {};
}

std::expected<void, sys::Error> readMetaFile(const char* path, MetaValue& out) {
  out.size = 0;
  out.judged = false;
  // The name is opened for its type alone (O_PATH): no driver's open runs, no FIFO waits, no
  // lease breaks, and a missing file costs one call. Only a regular file is then opened for
  // reading, and it is that very inode, reopened through /proc: whatever the platform swaps
  // in under the name meanwhile is never opened.
  auto at = sys::open(path, O_PATH);
  if (!at) return std::unexpected(at.error());
  sys::ScopedFd place(*at);
  auto st = sys::fstat(*at);
  if (!st) return std::unexpected(st.error());
  out.judged = !S_ISREG(st->st_mode);
  if (out.judged) return std::unexpected(sys::Error{EINVAL});
  char self[32];
  (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", *at);
  // Non-blocking: while a lease holder writes the file, the open fails with EWOULDBLOCK.
  auto fd = sys::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // No /proc: the file is there, but cannot be read. That is not a missing file.
  if (!fd) return std::unexpected(fd.error() == sys::Error{ENOENT} ? sys::Error{EIO} : fd.error());
  sys::ScopedFd guard(*fd);

  // One read, one byte past the bound: that byte tells a value that fills the bound exactly
  // from one that is too long. A regular file's read comes back short only at its end.
  auto n = sys::read(*fd, out.data, sizeof out.data);
  if (!n) return std::unexpected(n.error());
  out.judged = *n > kMaxMetaBytes;
  if (out.judged) return std::unexpected(sys::Error{EFBIG});
  out.size = *n;
  return {};
}

std::expected<void, sys::Error> readMeta(const char* kind, const char* key, MetaValue& out) {
  out.size = 0;
  char path[128];
  auto formatted = formatMetaPath(kind, key, path, sizeof path);
  if (!formatted) return formatted;
  return readMetaFile(path, out);
}

std::expected<void, sys::Error> readUserMeta(const char* key, MetaValue& out) {
  return readMeta("user", key, out);
}

std::expected<bool, sys::Error> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == f) return false;
  return std::unexpected(sys::Error{EINVAL});
}

std::expected<int32_t, sys::Error> parseInt32(std::string_view text) {
  // from_chars takes a leading minus but not a plus; skip one plus by hand, and make sure
  // a digit follows it so that "+-5" does not slip through as -5.
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') {
    ++first;
    if (first == last || *first < '0' || *first > '9') return std::unexpected(sys::Error{EINVAL});
  }
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  // from_chars stops at the first non-digit even when the digits before it overflow:
  // only a text that is all number is out of range, "99999999999x" is no number at all.
  if (ec == std::errc::result_out_of_range && ptr == last)
    return std::unexpected(sys::Error{ERANGE});
  if (ec != std::errc() || ptr != last) return std::unexpected(sys::Error{EINVAL});
  return value;
}

namespace {

/// Reads setting `key` and parses it with `parse`.
template <typename T>
Setting<T> getSetting(const char* key, std::expected<T, sys::Error> (*parse)(std::string_view)) {
  MetaValue text;
  auto read = readUserMeta(key, text);
  if (!read) {
    if (text.judged) return {Found::kUnusable};
    // The one failure that tells what the setting is: not given. (A rename never shows a
    // file missing, so a rewrite cannot be mistaken for it.)
    if (read.error() == sys::Error{ENOENT}) return {Found::kMissing};
    // The non-blocking open's own answer: the open would have waited for a lease holder.
    if (read.error() == sys::Error{EWOULDBLOCK}) return {Found::kBusy};
    return {Found::kFailed};
  }
  // A value that parses is taken as it is: a half-written value that parses cannot be told
  // from a whole one, which is why the platform is asked to write by renaming.
  auto parsed = parse(text.text());
  if (!parsed) return {Found::kUnusable};
  return {Found::kValue, *parsed};
}

}  // namespace

Setting<bool> getDisabled() { return getSetting("disabled", parseBool); }

Setting<int32_t> getPingInterval() { return getSetting("ping-interval", parseInt32); }
