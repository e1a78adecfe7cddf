#include "exec_ban.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <iterator>

namespace {

// The ABI this binary's calls are made with, as the kernel names it to a filter.
#if defined(__x86_64__) && defined(__ILP32__)
#define VIGILOR_AUDIT_ARCH 0  // x32: its calls carry a bit in their numbers; not handled
#elif defined(__x86_64__)
#define VIGILOR_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define VIGILOR_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define VIGILOR_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && !defined(__ARMEB__)
#define VIGILOR_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64
#define VIGILOR_AUDIT_ARCH AUDIT_ARCH_RISCV64
#else
#define VIGILOR_AUDIT_ARCH 0
#endif

#ifndef __NR_execveat
#define __NR_execveat -1  // a C library's headers older than the call: nothing to match
#endif

constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

constexpr sock_filter load(uint32_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
constexpr sock_filter ret(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// Goes on `then` instructions further when the loaded word is `value`, `otherwise` further
// when not (0: the next one).
constexpr sock_filter ifEqual(uint32_t value, uint8_t then, uint8_t otherwise) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, then, otherwise);
}

}  // namespace

std::expected<void, sys::Error> forbidPrograms() {
  if (VIGILOR_AUDIT_ARCH == 0) return std::unexpected(sys::Error{ENOSYS});
  // Calls of another ABI are refused whole: on x86-64 a process may make i386's calls
  // (int 0x80), whose numbers differ, and x32's, which carry a bit in the number.
  static const sock_filter kProgram[] = {
      load(offsetof(seccomp_data, arch)),
      ifEqual(VIGILOR_AUDIT_ARCH, 0, 4),  // another ABI: refused
      load(offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 2, 0),  // x32's: refused
#else
      BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0),  // nothing, so that the jumps stay the same
#endif
      ifEqual(__NR_execve, 1, 0),
      ifEqual(static_cast<uint32_t>(__NR_execveat), 0, 1),
      ret(kRefuse),
      ret(SECCOMP_RET_ALLOW),
  };
  static const sock_fprog kFilter = {static_cast<unsigned short>(std::size(kProgram)),
                                     const_cast<sock_filter*>(kProgram)};
  if (auto set = sys::noNewPrivileges(); !set) return set;
  return sys::addSyscallFilter(&kFilter);
}
