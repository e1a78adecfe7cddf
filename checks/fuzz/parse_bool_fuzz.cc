// Differential fuzz target: parseBool against the boolean rule written out as two plain
// lists compared byte by byte, sharing no code with it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "metadata.h"

namespace {

// 1: true, 0: false, -1: not a boolean. Nothing is trimmed and case matters.
int plainParse(const uint8_t* data, size_t size) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* word : kTrue)
    if (std::strlen(word) == size && std::memcmp(word, data, size) == 0) return 1;
  for (const char* word : kFalse)
    if (std::strlen(word) == size && std::memcmp(word, data, size) == 0) return 0;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int want = plainParse(data, size);
  auto got = parseBool(std::string_view(reinterpret_cast<const char*>(data), size));
  bool same = want < 0 ? !got && got.error().code == EINVAL : got && *got == (want == 1);
  if (!same) {
    std::fprintf(stderr, "parseBool disagrees on \"");
    for (size_t i = 0; i < size; ++i) std::fprintf(stderr, "\\x%02x", data[i]);
    std::fprintf(stderr, "\": plain gives %d, parseBool gives %s %d\n", want,
                 got ? "value" : "error", got ? int{*got} : got.error().code);
    std::abort();
  }
  return 0;
}
