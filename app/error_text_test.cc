/*
 * Compares describeError's whole text for a table of errno values, so the C library's wording
 * counts too.
 */
#include "error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(DescribeError, LowerCaseDescriptionOrTheNumber) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {EBUSY, "device or resource busy"},    {EOPNOTSUPP, "operation not supported"},
      {EPERM, "operation not permitted"},    {99999, "errno 99999"},
  };
  // The returned temporary lives until the comparison is done, so its array can be read in place.
  for (const auto& c : cases) EXPECT_STREQ(describeError(sys::Error{c.error}).text, c.text);
}

}  // namespace
