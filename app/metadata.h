// The daemon's two run-time settings, kept as one small text file per key in the device
// platform's user metadata directory, which the platform may rewrite at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "sys.h"

/// Where the settings live: kind and key are put in unchanged.
inline constexpr const char kMetaPathTemplate[] = "/corvelline/%s-meta/tazu.%s";

/// The most bytes of a setting file that are read. The longest value that means anything
/// is "-2147483648"; a longer one fails to parse unless it is padded with leading zeros,
/// so the bound is generous enough for any sane padding and still costs only stack.
inline constexpr size_t kMaxMetaBytes = 64;

/// A setting's text, held without heap allocation.
struct MetaValue {
  char data[kMaxMetaBytes + 1];  // the spare byte only ever tells a value that is too long
  size_t size = 0;
  int64_t changed = 0;  // the file's last status change (ctime), CLOCK_REALTIME ns
  std::string_view text() const { return {data, size}; }
};

/// How long after its last change a file whose value does not parse is taken to be in the
/// middle of a rewrite. A rewrite in place (what `printf true > file` does) empties the file
/// with its open, then writes the value: a read in between sees an empty file. A shell does
/// both within microseconds, but a writer preempted in between leaves the file empty for as
/// long: up to 160 ms were measured on a loaded machine (a load of 8 on 2 cores). A second is
/// well beyond that, and still gives a value left unusable for good its meaning soon.
inline constexpr int64_t kRewriteWindowNs = 1'000'000'000;

/// Whether a value whose file last changed at `changed` (CLOCK_REALTIME ns) is in the
/// middle of a rewrite at `now`: within kRewriteWindowNs either side, since a clock set back
/// a little puts recent changes in the future. A change further in the future (a clock set
/// back by more) is not: the file would otherwise count as being written for as long.
bool changedLately(int64_t changed, int64_t now);

/// Writes the path of setting `key` of metadata `kind` into `out`. Fails with
/// ENAMETOOLONG when it does not fit.
std::expected<void, sys::Error> formatMetaPath(const char* kind, const char* key, char* out,
                                               size_t outSize);

/// Reads the whole file at `path`, unchanged. Fails when the path does not exist, is not a
/// regular file (a directory, FIFO, device or socket is never opened for reading, so none
/// of them can block), cannot be read, or holds more than kMaxMetaBytes bytes.
std::expected<void, sys::Error> readMetaFile(const char* path, MetaValue& out);

/// Reads setting `key` of metadata `kind`: formatMetaPath plus readMetaFile.
std::expected<void, sys::Error> readMeta(const char* kind, const char* key, MetaValue& out);

/// readMeta with the kind "user".
std::expected<void, sys::Error> readUserMeta(const char* key, MetaValue& out);

/// Parses a boolean: exactly one of 1 t T true TRUE True (true) or 0 f F false FALSE False
/// (false). Nothing is trimmed; anything else fails with EINVAL.
std::expected<bool, sys::Error> parseBool(std::string_view text);

/// Parses a signed 32-bit decimal: an optional single + or -, then one or more ASCII
/// digits and nothing else. Fails with EINVAL, or ERANGE when the number does not fit.
std::expected<int32_t, sys::Error> parseInt32(std::string_view text);

/// The "disabled" setting. Any failure (missing, unreadable, unparseable) is returned; the
/// caller treats it as not disabled. A value that does not parse in a file that changed
/// lately (changedLately) fails with EINPROGRESS: it may be half-written, so it says nothing
/// yet. So does getPingInterval.
std::expected<bool, sys::Error> getDisabled();

/// The "ping-interval" setting in seconds. Any failure is returned; the caller then uses
/// its default interval (`getPingInterval().value_or(defaultSeconds)`).
std::expected<int32_t, sys::Error> getPingInterval();
