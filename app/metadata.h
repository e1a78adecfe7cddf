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
  // The path was found and judged: a failure then says what is there (not a regular file, too
  // long a value), not that a call failed.
  bool judged = false;
  std::string_view text() const { return {data, size}; }
};

/// Writes the path of setting `key` of metadata `kind` into `out`. Fails with
/// ENAMETOOLONG when it does not fit.
std::expected<void, sys::Error> formatMetaPath(const char* kind, const char* key, char* out,
                                               size_t outSize);

/// Reads the whole file at `path`, unchanged. Fails when the path does not exist, is not a
/// regular file (nothing else is ever opened for reading, not even for an instant: a
/// directory, FIFO, device or socket can neither block nor act), cannot be read (also
/// without /proc, through which the file is reopened), or holds more than kMaxMetaBytes
/// bytes; a type or a length refused sets `out.judged`. The open never blocks: while a lease
/// holder writes the file, it fails with EWOULDBLOCK.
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

/// What one read of a setting found.
enum class Found {
  kValue,     // a value that parses
  kMissing,   // no such file: the setting is not given
  kUnusable,  // something the setting cannot mean: a value that does not parse or is too long,
              // or not a regular file
  kFailed,    // a call failed (no access, an I/O error, no descriptor left...): what the file
              // holds is not known
  kBusy,      // the open would block: a lease holder (an NFS delegation, an SMB oplock) is
              // writing the file
};

/// One read of a setting: what was found and, for kValue, the value.
template <typename T>
struct Setting {
  Found found = Found::kMissing;
  T value{};
};

/// The "disabled" setting. Only a kValue says anything; the caller decides what the rest
/// means (not disabled, once it has lasted).
Setting<bool> getDisabled();

/// The "ping-interval" setting in seconds. Likewise; the usual meaning of anything but a
/// value is the caller's default interval.
Setting<int32_t> getPingInterval();
