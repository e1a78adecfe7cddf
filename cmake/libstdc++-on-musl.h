// Force-included by x86_64-linux-musl.cmake into every compile. The build machine's libstdc++
// headers were configured for glibc, and four of them name glibc internals that musl does
// not have. These stand-ins only let the headers parse: the daemon uses no locale, ctype
// facet or thread of libstdc++, and nothing of its runtime is linked.
#pragma once

// os_defines.h asks which glibc it runs on. musl is like a recent one in what those checks
// decide: threads in the C library, no obsolete isinf and isnan functions, no gets.
#define __GLIBC_PREREQ(major, minor) 1

// c++locale.h: glibc's name for the type that musl calls locale_t.
typedef struct __locale_struct* __locale_t;

// ctype_base.h: glibc's character class bits (little-endian), which musl does not define.
enum {
  _ISupper = 0x100, _ISlower = 0x200, _ISalpha = 0x400, _ISdigit = 0x800, _ISxdigit = 0x1000,
  _ISspace = 0x2000, _ISprint = 0x4000, _ISgraph = 0x8000, _ISblank = 0x1, _IScntrl = 0x2,
  _ISpunct = 0x4, _ISalnum = 0x8
};

// std_mutex.h, which <atomic> takes in for its waits: glibc's pthread_cond_clockwait, only
// declared. The daemon waits through futex(2) itself, never through libstdc++.
#include <pthread.h>
#include <time.h>
#ifdef __cplusplus
extern "C" int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                                      const struct timespec*);
#endif
