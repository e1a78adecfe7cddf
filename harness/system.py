"""A real Debian 12 with systemd as PID 1 in the emulated amd64 or armhf device, or, in
the "sysvinit" flavour (amd64), with sysvinit's init instead. The armhf system also boots
on Debian's arm64 kernel ("armhf-on-arm64", see SYSTEMS), from the same image.

    python3 -m harness.system [ARCH...]   build the images (by default of every arch in
                                          ARCHES) when missing or stale; print their folders
    python3 -m harness.system --flavour sysvinit amd64

`images(arch)` builds them: mmdebstrap makes the root file system of that arch from the
host's Debian sources, with the modules the guest needs taken from each Debian kernel that
boots it (the .debs harness/kernels keeps; depmod run in the chroot); mkfs.ext4 -d turns the
tree into a disk image without a loop mount; a busybox initramfs per kernel loads the
virtio disk and ext4 modules, mounts the disk and hands over to /sbin/init.
For armhf, mmdebstrap runs the image's programs (its maintainer scripts) through qemu-user,
registered with the host's binfmt_misc for the build only. They are cached under
.cache/system, one folder per arch and flavour ("amd64-KEY", "amd64-sysvinit-KEY"), and
rebuilt when a kernel, the package set or this builder changes.

`boot(system, ...)` starts the system (an arch, or armhf-on-arm64) through harness.device's launcher with the disk in
-snapshot mode (the image stays clean) and a host folder as the guest's /host (9p). On a boot
with vmtest=SCENARIO, the image's test hook (vmtest.service; under sysvinit an inittab
entry) runs /host/guest.sh SCENARIO and powers off. A boot may cap the disk's throughput
from a step of the guest's on, as a slow flash would.
"""
import contextlib
import dataclasses
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import device

ROOT = device.ROOT
GUEST = ROOT / "harness" / "guest" / "system"
CACHE = Path(os.environ.get("VIGILOR_SYSTEM_CACHE", ROOT / ".cache" / "system"))

# systemd as PID 1 and what the tests drive: podman and crun build and run the container
# image, catatonit is podman's --init, procps gives pgrep, stress-ng the memory pressure,
# dmsetup the storage that hangs (amd64).
PACKAGES = ("systemd", "systemd-sysv", "udev", "kmod", "dbus", "podman", "crun", "catatonit",
            "procps", "stress-ng", "dmsetup")
# Each flavour's packages. sysvinit-core is the init; udev creates the device nodes in rcS.
FLAVOURS = {"systemd": PACKAGES, "sysvinit": ("sysvinit-core", "udev", "kmod", "procps")}
# The ext4 root disk, loaded by the initramfs after the virtio transport, in this order
# (each needs the ones before).
DISK_MODULES = ("drivers/block/virtio_blk", "lib/crc16", "crypto/crc32c_generic", "fs/mbcache",
                "fs/jbd2/jbd2", "fs/ext4/ext4")
# Taken into the root file system besides the arch's (modprobe finds them there): the
# above, softdog, 9p over virtio for the host share, overlay for podman's storage.
ROOTFS_MODULES = ("drivers/virtio/", "drivers/block/virtio_blk.ko", "lib/crc16.ko",
                  "crypto/crc32c_generic.ko", "fs/mbcache.ko", "fs/jbd2/", "fs/ext4/",
                  "drivers/watchdog/softdog.ko", "fs/9p/", "net/9p/", "fs/netfs/", "fs/fscache/",
                  "fs/overlayfs/")


@dataclasses.dataclass(frozen=True)
class Arch:
    """What differs between the arches' images: the virtio transport of the emulated
    machine (QEMU's device name suffix) with the modules the initramfs loads for it, and the
    modules the root file system takes besides ROOTFS_MODULES; for an arch this machine
    does not run natively, qemu-user's binfmt_misc rule (in /usr/lib/binfmt.d). The device
    (QEMU's machine, kernel, console) is harness.device's machine of the same name."""
    virtio: str
    transport_modules: tuple
    rootfs_modules: tuple = ()
    binfmt: str = None


ARCHES = {
    # PCI on the pc machine; the watchdog core is a module that softdog needs; loop and
    # device-mapper make the storage that hangs (guest.sh's hangable_settings).
    "amd64": Arch("pci", ("drivers/virtio/virtio_ring", "drivers/virtio/virtio",
                          "drivers/virtio/virtio_pci_legacy_dev",
                          "drivers/virtio/virtio_pci_modern_dev", "drivers/virtio/virtio_pci"),
                  ("drivers/watchdog/watchdog.ko", "drivers/block/loop.ko",
                   "drivers/md/dm-mod.ko")),
    # virtio-mmio, the virt board's own transport; armmp builds virtio's core and the
    # watchdog core in.
    "armhf": Arch("device", ("drivers/virtio/virtio_mmio",), binfmt="qemu-arm"),
}
# The systems that boot: each is the image of an arch (ARCHES) on harness.device's machine of
# the same name, with that machine's kernel. armhf's also boots on Debian's arm64 kernel, the
# way Raspberry Pi OS's 32-bit edition runs on the Pi 4 and 5 (and many i.MX8 and Allwinner
# boards their armhf userland): every system call of the 32-bit programs then goes through
# that kernel's compat layer. Like Raspberry Pi OS, the one image carries the modules of both
# kernels; the arm64 kernel builds virtio's core and the watchdog core in as armmp does, so
# it takes the same modules.
SYSTEMS = {"amd64": "amd64", "armhf": "armhf", "armhf-on-arm64": "armhf"}
IMAGE_SIZE = "2G"
GUEST_FILES = ("vmtest", "vmtest.service", "initramfs-init")  # in GUEST
# mmdebstrap refuses a foreign arch without arch-test; qemu-user runs that arch's programs.
HOST_PACKAGES = ("mmdebstrap", "e2fsprogs", "cpio", "arch-test", "qemu-user-static")
BINFMT = Path("/proc/sys/fs/binfmt_misc")


def kernels(arch):
    """The systems (SYSTEMS) that boot the image of arch."""
    return [name for name, image in SYSTEMS.items() if image == arch]


def kernel(system):
    """The Debian kernel package that a system (SYSTEMS) boots, from harness.device's cache
    (fetched first when missing): (package name, version, the .deb)."""
    folder = device.cache() / Path(device.MACHINES[system].kernel).parent
    package, version, _ = (folder / "kernel-version").read_text().strip().split("_")
    return package, version, folder / "kernel.deb"


def initramfs_modules(arch):
    """The modules the initramfs of arch loads, in order: its virtio transport, the disk."""
    return ARCHES[arch].transport_modules + DISK_MODULES


def rootfs_modules(arch):
    return ROOTFS_MODULES + ARCHES[arch].rootfs_modules


def cache_key(arch, flavour="systemd"):
    """What the image of arch is made of: the arch, its kernel, the package set and the
    builder."""
    h = hashlib.sha256()
    h.update(repr((arch, [kernel(k)[:2] for k in kernels(arch)], FLAVOURS[flavour],
                   rootfs_modules(arch), initramfs_modules(arch), IMAGE_SIZE)).encode())
    for f in (Path(__file__), *(GUEST / g for g in GUEST_FILES)):
        h.update(f.read_bytes())
    return h.hexdigest()[:16]


def debian_sources():
    """The host's Debian apt sources, for mmdebstrap: the same mirror the host uses."""
    for f in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        if Path(f).exists():
            return f
    raise FileNotFoundError("no Debian apt sources file on this machine")


def test_hook(flavour, console):
    """The customize hook's lines for a flavour's test hook on the serial console. They also
    switch off the login prompts, which would take that console from the test script, and
    the units that only slow a test boot down."""
    if flavour == "sysvinit":
        # An inittab entry after the one of "rc 2", which init waits for; init itself would
        # end it at the switch to runlevel 0 or 6, where it no longer matters.
        return f"""sed -i '/getty/s/^/#/' "$1/etc/inittab"
echo 'vm:2345:once:/bin/sh -c "grep -q vmtest= /proc/cmdline || exit 0; \
/usr/local/sbin/vmtest </dev/null >/dev/{console} 2>&1; poweroff"' >>"$1/etc/inittab"
"""
    return f"""sed 's|@CONSOLE@|{console}|' "{GUEST}/vmtest.service" >"$1/etc/systemd/system/vmtest.service"
chroot "$1" systemctl enable vmtest.service
chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
  e2scrub_reap.service fstrim.timer podman-auto-update.timer podman-restart.service \
  podman.socket systemd-timesyncd.service getty@tty1.service serial-getty@{console}.service
"""


def customize_script(arch, flavour="systemd"):
    """mmdebstrap customize hook (sh, the root tree as $1): the modules of each kernel that
    boots the image, with their depmod, and the flavour's test hook (test_hook)."""
    modules = ""
    for system in kernels(arch):
        package, _, deb = kernel(system)
        release = package.removeprefix("linux-image-")
        members = " ".join(f"'./lib/modules/{release}/kernel/{m}*'" for m in rootfs_modules(arch))
        modules += f"""dpkg-deb --fsys-tarfile "{deb}" |
  tar -x -C "$1" --wildcards {members} './lib/modules/{release}/modules.builtin*' \
    './lib/modules/{release}/modules.order'
chroot "$1" depmod -a {release}
"""
    console = device.MACHINES[arch].console
    return f"""#!/bin/sh
set -eu
{modules}install -m 755 "{GUEST}/vmtest" "$1/usr/local/sbin/vmtest"
{test_hook(flavour, console)}echo debian >"$1/etc/hostname"
"""


@contextlib.contextmanager
def foreign_programs(arch):
    """Lets this machine run arch's programs while mmdebstrap builds its tree (it runs the
    packages' maintainer scripts in the chroot): mounts binfmt_misc and registers
    qemu-user's interpreter for arch where they are not yet, and undoes only that
    afterwards. The rule's F flag opens the interpreter now, so it works in the chroot."""
    name = ARCHES[arch].binfmt
    if not name:
        yield
        return
    mounted = registered = False
    try:
        if not (BINFMT / "register").exists():
            subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True)
            mounted = True
        if not (BINFMT / name).exists():
            rule = next(line for line in Path(f"/usr/lib/binfmt.d/{name}.conf").read_text().splitlines()
                        if line.strip() and not line.startswith("#"))
            (BINFMT / "register").write_text(rule)
            registered = True
        yield
    finally:
        if registered:
            (BINFMT / name).write_text("-1")
        if mounted:
            subprocess.run(["umount", BINFMT], check=True)


def build(arch, out, flavour="systemd"):
    """Builds rootfs.img of arch in out, and initramfs-SYSTEM.cpio for each system that boots
    it (kernels)."""
    tree = out / "tree"
    hook = out / "customize"
    hook.write_text(customize_script(arch, flavour))
    hook.chmod(0o755)
    with foreign_programs(arch):
        subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", f"--architectures={arch}",
                        "--include=" + ",".join(FLAVOURS[flavour]),
                        "--aptopt=Acquire::Languages \"none\"",
                        # Documentation only fills the image.
                        "--dpkgopt=path-exclude=/usr/share/man/*",
                        "--dpkgopt=path-exclude=/usr/share/doc/*",
                        "--dpkgopt=path-exclude=/usr/share/locale/*",
                        f"--customize-hook={hook}",
                        "bookworm", str(tree), debian_sources()], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", tree, out / "rootfs.img",
                    IMAGE_SIZE], check=True)

    for system in kernels(arch):
        release = kernel(system)[0].removeprefix("linux-image-")
        initramfs = out / "initramfs"
        for d in ("bin", "lib", "proc", "dev", "newroot"):
            (initramfs / d).mkdir(parents=True)
        shutil.copy(device.cache() / arch / "busybox", initramfs / "bin" / "busybox")
        shutil.copy(GUEST / "initramfs-init", initramfs / "init")
        order = []
        for m in initramfs_modules(arch):
            name = Path(m).name + ".ko"
            shutil.copy(tree / "lib/modules" / release / "kernel" / (m + ".ko"),
                        initramfs / "lib" / name)
            order.append(name)
        (initramfs / "lib" / "order").write_text("\n".join(order) + "\n")
        device.pack(initramfs, out / f"initramfs-{system}.cpio")
        shutil.rmtree(initramfs)
    shutil.rmtree(tree)
    hook.unlink()


def image_name(arch, flavour):
    """The cache folder's name of an image without its key: the arch, then any flavour but
    systemd's."""
    return arch if flavour == "systemd" else f"{arch}-{flavour}"


def owner(folder):
    """The (arch, flavour) a cache folder belongs to: ARCH-KEY, ARCH-FLAVOUR-KEY, and
    their builds, ARCH[-FLAVOUR]-build-*."""
    arch, _, rest = folder.partition("-")
    flavour = rest.partition("-")[0]
    return arch, flavour if flavour in FLAVOURS and flavour != "systemd" else "systemd"


def images(system, flavour="systemd"):
    """The folder with the rootfs.img of a system's arch (SYSTEMS; an arch is the system of
    its name) in flavour (FLAVOURS) and the initramfs-SYSTEM.cpio of each system that boots
    it, built first when missing or stale (its file "done" holds the build's seconds). Safe
    to call from parallel tests: one builds, the others wait for it."""
    arch = SYSTEMS[system]
    subprocess.run(["bash", "-c", 'source "$0" && need_packages "$@"',
                    ROOT / "scripts" / "lib.sh", *HOST_PACKAGES], check=True, stdout=sys.stderr)
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        name = image_name(arch, flavour)
        ready = CACHE / f"{name}-{cache_key(arch, flavour)}"
        if not (ready / "done").exists():
            # Stale images and broken builds of this arch and flavour, and what is no arch's
            # at all.
            for old in CACHE.iterdir():
                if old.is_dir() and (owner(old.name) == (arch, flavour)
                                     or owner(old.name)[0] not in ARCHES):
                    shutil.rmtree(old)
            work = Path(tempfile.mkdtemp(dir=CACHE, prefix=f"{name}-build-"))
            start = time.monotonic()
            build(arch, work, flavour)
            (work / "done").write_text(f"{time.monotonic() - start:.0f}\n")
            work.rename(ready)
        return ready


def build_seconds(system, flavour="systemd"):
    """How long the build of the cached image a system boots took, in seconds."""
    return int((images(system, flavour) / "done").read_text())


def limit_disk(qmp_socket, bps, iops):
    """Caps the root disk of the system whose QEMU listens on qmp_socket at bps bytes and iops
    operations a second, reads and writes together; 0 lifts a cap."""
    # By the drive's name: the qdev id of virtio-blk-pci names its PCI proxy, which has no
    # disk of its own.
    device.qmp(qmp_socket, "block_set_io_throttle", device="root", bps=bps, bps_rd=0,
               bps_wr=0, iops=iops, iops_rd=0, iops_wr=0)


# Seconds within which a boot reaches the test hook's first line ("vm: scenario ..."), or is
# booted once more (harness.device.run): 30 s or less as measured, on every system.
STARTED = 180


def boot(system, scenario, share, log, limit=900, memory=1024, disk_limits=None,
         flavour="systemd"):
    """Boots a system (SYSTEMS) in flavour (memory MiB) with vmtest=SCENARIO and the folder
    share as its /host (read-only), echoing the timed console lines to the file log; returns
    harness.device's Console once QEMU ends (killed after limit seconds: a negative status;
    one that never reached the test hook is booted once more, see STARTED).
    disk_limits, {STEP: (BYTES_PER_S, OPS_PER_S)}: on the guest's "vm: STEP" line, the host
    caps the root disk there (see limit_disk)."""
    ready = images(system, flavour)
    virtio = ARCHES[SYSTEMS[system]].virtio
    with tempfile.TemporaryDirectory(prefix="vigilor-qmp-") as tmp:
        qmp_socket = Path(tmp) / "qmp"
        extra = ["-drive", f"file={ready / 'rootfs.img'},if=none,id=root,format=raw",
                 "-device", f"virtio-blk-{virtio},drive=root", "-snapshot",
                 "-fsdev", f"local,id=host,path={share},security_model=none,readonly=on",
                 "-device", f"virtio-9p-{virtio},fsdev=host,mount_tag=host",
                 "-qmp", f"unix:{qmp_socket},server=on,wait=off"]
        # Of the kernel's messages only the critical ones reach the console (softdog's, the
        # watchdog core's, the last "reboot: ..."); systemd's own status lines do too.
        command = device.qemu_command(
            system, device.kernel(system), ready / f"initramfs-{system}.cpio",
            f"loglevel=3 panic=-1 systemd.log_color=0 vmtest={scenario}", memory=memory,
            cpus=2, extra_args=extra)
        on_line = [(f"^vm: {re.escape(step)}$", lambda _, caps=caps: limit_disk(qmp_socket, *caps))
                   for step, caps in (disk_limits or {}).items()]
        with open(log, "w") as echo:
            return device.run(command, limit, echo, on_line=on_line,
                              started=("^vm: scenario ", STARTED))


if __name__ == "__main__":
    args = sys.argv[1:]
    flavour = "systemd"
    if args[:1] == ["--flavour"]:
        flavour, args = args[1], args[2:]
    for name in args or ARCHES:
        print(images(name, flavour))
