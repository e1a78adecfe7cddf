// Differential fuzz target: parseInt32 against the integer rule written out as a plain
// digit loop with a wide accumulator, sharing no code with it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "metadata.h"

namespace {

struct Expected {
  int error;  // 0, EINVAL (not an integer) or ERANGE (an integer outside int32)
  int64_t value;
};

// An optional single + or -, then one or more ASCII digits and nothing else; the value
// must lie in [-2^31, 2^31 - 1]. Leading zeros are fine, so the accumulator stops growing
// once it is past the range, and the loop still checks every remaining byte.
Expected plainParse(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return {EINVAL, 0};
  int64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return {EINVAL, 0};
    if (magnitude <= 2147483648) magnitude = magnitude * 10 + (s[i] - '0');
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value < -2147483648LL || value > 2147483647LL) return {ERANGE, 0};
  return {0, value};
}

[[noreturn]] void mismatch(std::string_view s, const Expected& want,
                           const std::expected<int32_t, sys::Error>& got) {
  std::fprintf(stderr, "parseInt32 disagrees on \"");
  for (char c : s) std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\": plain gives error %d value %lld, parseInt32 gives %s %lld\n",
               want.error, static_cast<long long>(want.value), got ? "value" : "error",
               got ? static_cast<long long>(*got) : static_cast<long long>(got.error().code));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  Expected want = plainParse(s);
  auto got = parseInt32(s);
  if (want.error == 0 ? !got || *got != want.value : got || got.error().code != want.error)
    mismatch(s, want, got);
  return 0;
}
