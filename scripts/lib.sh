# Shared by the scripts in this folder: sourced, not run.

# Installs the Debian packages that are missing, as root, without questions. apt-get update
# runs only when something is missing, so a machine that has everything stays offline.
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and testing the daemon needs.
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev bubblewrap g++-arm-linux-gnueabihf
                g++-aarch64-linux-gnu qemu-user-static ca-certificates dpkg-dev binutils python3)
# What the tests need besides: pytest for the black-box tiers, fusepy for their setting
# files that never answer, e2fsprogs for their ext2 with whole-second timestamps, strace and
# valgrind for the footprint budgets, systemd-analyze and man for the unit, lintian for
# packages, busybox-static for the start limit's shell and applets.
TEST_PACKAGES=(python3-pytest python3-pytest-xdist python3-fusepy e2fsprogs strace valgrind gcc
               systemd man-db lintian file busybox-static)

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# configure_build DIR [cmake args...]: configures once, then builds.
configure_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$ROOT/$dir"
}

ARMHF_TOOLCHAIN=cmake/armhf-linux-gnueabihf.cmake
ARM64_TOOLCHAIN=cmake/arm64-linux-gnu.cmake
