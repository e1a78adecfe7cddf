// Taking from the daemon the one power it never uses: running a program. Whatever a flaw
// could make it write (a file wherever it can write, a memfd) can then never run, whatever
// the init system, its version or the mounts that appear later. On a 64-bit kernel it is
// also the only way out of a 32-bit process's system call filter, since a 32-bit process
// cannot make 64-bit calls.
#pragma once

#include "sys.h"

/// Forbids the calling process, and every process it forks from now on, to run a program:
/// execve(2) and execveat(2) fail with EPERM, and so does any call made through another
/// system call ABI than the one this binary was built for (i386's on x86-64, x32's). It
/// sets no_new_privs, which a filter without CAP_SYS_ADMIN needs and which is harmless in a
/// process that runs no program. It cannot be undone. Fails with the error of prctl(2) where
/// the kernel has no seccomp filters (EINVAL; qemu-user also says EINVAL), or with ENOSYS
/// where this binary's ABI is not one it knows; the process is then unchanged, but for
/// no_new_privs.
std::expected<void, sys::Error> forbidPrograms();
