#include "error_text.h"

#include <cstdio>
#include <cstring>

ErrorText describeError(sys::Error error) {
  ErrorText out;
#ifdef VIGILOR_HAVE_STRERRORDESC_NP
  // strerrordesc_np gives the untranslated text without strerror's gettext machinery,
  // which would otherwise be linked into a static binary.
  const char* desc = strerrordesc_np(error.value());
#else
  // musl's and uClibc-ng's strerror have no gettext behind them. They never return null: a
  // number they do not know gets a text of their own ("No error information" in musl).
  const char* desc = std::strerror(error.value());
#endif
  // NOLINTBEGIN(cert-err33-c): a cut description is still the best there is.
  if (desc != nullptr)
    std::snprintf(out.text, sizeof out.text, "%s", desc);
  else
    std::snprintf(out.text, sizeof out.text, "errno %d", error.value());
  // NOLINTEND(cert-err33-c)
  for (char& c : out.text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
