// How a failed call reads on the console: the system's description of its errno, in lower
// case, as in "no such file or directory".
#pragma once

#include "sys.h"

/// The text and its terminating NUL; the longest description is well under this.
struct ErrorText {
  char text[96];
};

/// The lower-case description of `error` ("device or resource busy"), or "errno N" for a
/// number the C library does not know.
ErrorText describeError(sys::Error error);
