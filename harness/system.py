"""A real Debian 12 with systemd as PID 1 in the emulated amd64 or armhf device, or, in
the "sysvinit" flavour (amd64), with sysvinit's init instead. The armhf system also boots
on Debian's arm64 kernel ("armhf-on-arm64", see SYSTEMS), from the same image. Debian 11
(armhf) and Debian 13 (amd64) boot too ("bullseye-armhf", "trixie-amd64"), each on its own
release's kernel and with /var on a disk of its own (RELEASES).

    python3 -m harness.system [ARCH...]   build the images (by default of every arch in
                                          ARCHES) when missing or stale; print their folders
    python3 -m harness.system --flavour sysvinit amd64
    python3 -m harness.system bullseye-armhf trixie-amd64

`images(system)` builds them: mmdebstrap makes the root file system of that arch and
release from the host's Debian mirror, with the modules the guest needs taken from each
Debian kernel that boots it (the .debs harness/kernels keeps; depmod run in the chroot);
mkfs.ext4 -d turns the tree into a disk image without a loop mount (and, for a release with
a separate /var, its /var into a second one); a busybox initramfs per kernel loads the
virtio disk and ext4 modules (in the order of the kernel's modules.dep), mounts the root
disk and hands over to /sbin/init.
For armhf, mmdebstrap runs the image's programs (its maintainer scripts) through qemu-user,
registered with the host's binfmt_misc for the build only. They are cached per machine, in
/var/cache/vigilor/system (or $VIGILOR_SYSTEM_CACHE), one folder per image ("amd64-KEY",
"amd64-sysvinit-KEY", "armhf-bullseye-KEY"), where KEY changes with a kernel, the package
set or this builder: a fresh clone boots what an earlier one built, and a changed builder
never boots an image of the old one. Several clones may use the cache at once.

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
import lzma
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
CACHE = Path(os.environ.get("VIGILOR_SYSTEM_CACHE", "/var/cache/vigilor/system"))
# An image unused this long goes when another is built: an hour for an older build of the
# same image (another clone may still be booting it), a week for any other.
UNUSED_SAME, UNUSED_ANY = 3600, 7 * 24 * 3600

# systemd as PID 1 and what the tests drive: podman and crun build and run the container
# image, catatonit is podman's --init, procps gives pgrep, stress-ng the memory pressure,
# dmsetup the storage that hangs (amd64).
PACKAGES = ("systemd", "systemd-sysv", "udev", "kmod", "dbus", "podman", "crun", "catatonit",
            "procps", "stress-ng", "dmsetup")
# Each flavour's packages. sysvinit-core is the init; udev creates the device nodes in rcS.
FLAVOURS = {"systemd": PACKAGES, "sysvinit": ("sysvinit-core", "udev", "kmod", "procps")}
# The ext4 root disk: the initramfs loads these after the virtio transport, each after what
# its kernel's modules.dep says it needs (crc32c_generic, which ext4 asks the crypto API
# for, before ext4). A module the kernel builds in is simply not there.
DISK_MODULES = ("virtio_blk", "crc32c_generic", "ext4")
# Taken into the root file system besides the arch's (modprobe finds them there): the
# above, softdog, 9p over virtio for the host share, overlay for podman's storage. Paths
# under the kernel's module tree, as prefixes: a kernel has what it has of them (fs/netfs
# from 5.13 on, .ko.xz files in Debian 13).
ROOTFS_MODULES = ("drivers/virtio/", "drivers/block/virtio_blk.ko", "lib/crc16.ko",
                  "lib/libcrc32c.ko", "crypto/crc32c_generic.ko", "fs/mbcache.ko", "fs/jbd2/",
                  "fs/ext4/", "drivers/watchdog/softdog.ko", "fs/9p/", "net/9p/", "fs/netfs/",
                  "fs/fscache/", "fs/overlayfs/")


@dataclasses.dataclass(frozen=True)
class Release:
    """A Debian release the images are made of: its suite, the packages of its systemd
    images where they differ from PACKAGES, and whether /var is a disk of its own."""
    suite: str
    packages: tuple = None
    separate_var: bool = False


# Debian 11 and 13 test the unit's promises on systemd 247 and 257 (12 has 252), with /var
# on its own disk as many devices have it (systemd then orders mounts around the unit),
# with only what those tests drive.
RELEASES = {
    "bookworm": Release("bookworm"),
    "bullseye": Release("bullseye", ("systemd", "systemd-sysv", "udev", "kmod", "dbus",
                                     "procps"), separate_var=True),
    "trixie": Release("trixie", ("systemd", "systemd-sysv", "udev", "kmod", "dbus", "procps"),
                      separate_var=True),
}
VAR_SIZE = "512M"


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
    # (Debian 13's kernel builds virtio's PCI transport in.)
    "amd64": Arch("pci", ("virtio_pci",),
                  ("drivers/watchdog/watchdog.ko", "drivers/block/loop.ko",
                   "drivers/md/dm-mod.ko")),
    # virtio-mmio, the virt board's own transport; armmp builds virtio's core and the
    # watchdog core in.
    "armhf": Arch("device", ("virtio_mmio",), binfmt="qemu-arm"),
}
# The systems that boot: each is the image of an arch (ARCHES) on harness.device's machine of
# the same name, with that machine's kernel. armhf's also boots on Debian's arm64 kernel, the
# way Raspberry Pi OS's 32-bit edition runs on the Pi 4 and 5 (and many i.MX8 and Allwinner
# boards their armhf userland): every system call of the 32-bit programs then goes through
# that kernel's compat layer. Like Raspberry Pi OS, the one image carries the modules of both
# kernels; the arm64 kernel builds virtio's core and the watchdog core in as armmp does, so
# it takes the same modules.
SYSTEMS = {"amd64": "amd64", "armhf": "armhf", "armhf-on-arm64": "armhf",
           "bullseye-armhf": "armhf", "bullseye-amd64": "amd64", "trixie-amd64": "amd64"}
# The release of each system's image, bookworm unless named here. Each boots its own
# release's kernel (harness.device's machine of the same name).
SYSTEM_RELEASES = {"bullseye-armhf": "bullseye", "bullseye-amd64": "bullseye",
                   "trixie-amd64": "trixie"}
IMAGE_SIZE = "2G"
GUEST_FILES = ("vmtest", "vmtest.service", "initramfs-init")  # in GUEST
# mmdebstrap refuses a foreign arch without arch-test; qemu-user runs that arch's programs.
HOST_PACKAGES = ("mmdebstrap", "e2fsprogs", "cpio", "arch-test", "qemu-user-static")
BINFMT = Path("/proc/sys/fs/binfmt_misc")


def release_of(system):
    return SYSTEM_RELEASES.get(system, "bookworm")


def kernels(arch, release="bookworm"):
    """The systems (SYSTEMS) that boot the image of arch and release."""
    return [name for name, image in SYSTEMS.items()
            if image == arch and release_of(name) == release]


def kernel(system):
    """The Debian kernel package that a system (SYSTEMS) boots, from harness.device's cache
    (fetched first when missing): (package name, version, the .deb)."""
    folder = device.cache() / Path(device.MACHINES[system].kernel).parent
    package, version, _ = (folder / "kernel-version").read_text().strip().split("_")
    return package, version, folder / "kernel.deb"


def initramfs_modules(arch):
    """The modules the initramfs of arch loads (with what they need): its virtio transport,
    the disk."""
    return ARCHES[arch].transport_modules + DISK_MODULES


def rootfs_modules(arch):
    return ROOTFS_MODULES + ARCHES[arch].rootfs_modules


def packages(release, flavour):
    """The packages of an image of release and flavour."""
    return (flavour == "systemd" and RELEASES[release].packages) or FLAVOURS[flavour]


def cache_key(arch, flavour="systemd", release="bookworm"):
    """What the image of arch is made of: the arch, the release, its kernels, the package
    set and the builder."""
    h = hashlib.sha256()
    h.update(repr((arch, RELEASES[release], [kernel(k)[:2] for k in kernels(arch, release)],
                   packages(release, flavour), rootfs_modules(arch), initramfs_modules(arch),
                   IMAGE_SIZE, VAR_SIZE)).encode())
    for f in (Path(__file__), *(GUEST / g for g in GUEST_FILES)):
        h.update(f.read_bytes())
    return h.hexdigest()[:16]


def debian_sources(release="bookworm"):
    """mmdebstrap's sources of release: the host's own Debian apt sources for bookworm,
    otherwise the main suite of release on the host's mirror."""
    for f in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        if Path(f).exists():
            break
    else:
        raise FileNotFoundError("no Debian apt sources file on this machine")
    if release == "bookworm":
        return f
    text = Path(f).read_text()
    mirror = next(m.group(1) for m in re.finditer(r"^(?:URIs:\s*|deb\s+(?:\[[^]]*\]\s+)?)(\S+)",
                                                    text, re.M) if "security" not in m.group(1))
    return f"deb {mirror} {RELEASES[release].suite} main"


def module_order(tree, release, names):
    """The modules names (without .ko) with all they need, each after what it needs, as
    paths in tree's module folder of the kernel release, from its modules.dep. A name that
    is not there is built in."""
    deps = {}
    for line in (tree / "lib/modules" / release / "modules.dep").read_text().splitlines():
        module, _, needs = line.partition(":")
        deps[module] = needs.split()
    by_name = {Path(m).name.split(".ko")[0]: m for m in deps}
    order = []

    def add(module):
        if module not in order:
            for need in deps[module]:
                add(need)
            order.append(module)
    for name in names:
        if name in by_name:
            add(by_name[name])
    return order


def take_modules(deb, tree, release, prefixes):
    """Extracts the modules of the kernel package deb under prefixes (of kernel/), with the
    module lists depmod needs, into tree's /lib/modules/RELEASE (Debian 13's kernel has them
    under /usr/lib)."""
    listing = subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -t", shell=True, check=True,
                             capture_output=True, text=True).stdout.splitlines()
    wanted = []
    for name in listing:
        path = name.removeprefix("./").removeprefix("usr/")
        inside = path.removeprefix(f"lib/modules/{release}/")
        if path == inside or name.endswith("/"):
            continue
        if inside.startswith("modules.builtin") or inside == "modules.order" or any(
                inside.startswith(f"kernel/{p}") for p in prefixes):
            wanted.append(name)
    with tempfile.TemporaryDirectory() as tmp:
        members = Path(tmp) / "members"
        members.write_text("\n".join(wanted) + "\n")
        subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -x -C '{tmp}' -T '{members}'",
                       shell=True, check=True)
        source = Path(tmp) / "lib/modules" / release
        if not source.exists():
            source = Path(tmp) / "usr/lib/modules" / release
        target = tree / "lib/modules" / release
        target.mkdir(parents=True, exist_ok=True)
        shutil.copytree(source, target, dirs_exist_ok=True)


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


def customize_script(arch, flavour="systemd", release="bookworm"):
    """mmdebstrap customize hook (sh, the root tree as $1): the flavour's test hook
    (test_hook) and, for a release with a separate /var, its fstab line."""
    console = device.MACHINES[arch].console
    var = ""
    if RELEASES[release].separate_var:
        # By its label: the virt board's virtio-mmio slots need not number the disks in the
        # order QEMU was given them.
        var = 'echo "LABEL=var /var ext4 defaults 0 0" >>"$1/etc/fstab"\n'
    return f"""#!/bin/sh
set -eu
install -m 755 "{GUEST}/vmtest" "$1/usr/local/sbin/vmtest"
{test_hook(flavour, console)}echo debian >"$1/etc/hostname"
{var}"""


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


def build(arch, out, flavour="systemd", release="bookworm"):
    """Builds rootfs.img of arch and release in out (with var.img, its /var, where that is
    separate), and initramfs-SYSTEM.cpio for each system that boots it (kernels)."""
    tree = out / "tree"
    hook = out / "customize"
    hook.write_text(customize_script(arch, flavour, release))
    hook.chmod(0o755)
    with foreign_programs(arch):
        subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", f"--architectures={arch}",
                        "--include=" + ",".join(packages(release, flavour)),
                        "--aptopt=Acquire::Languages \"none\"",
                        # Documentation only fills the image.
                        "--dpkgopt=path-exclude=/usr/share/man/*",
                        "--dpkgopt=path-exclude=/usr/share/doc/*",
                        "--dpkgopt=path-exclude=/usr/share/locale/*",
                        f"--customize-hook={hook}",
                        RELEASES[release].suite, str(tree), debian_sources(release)], check=True)
        # The modules of each kernel that boots the image, and their depmod in the image.
        for system in kernels(arch, release):
            package, _, deb = kernel(system)
            version = package.removeprefix("linux-image-")
            take_modules(deb, tree, version, rootfs_modules(arch))
            subprocess.run(["chroot", tree, "depmod", "-a", version], check=True)
    if RELEASES[release].separate_var:
        subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "var", "-d", tree / "var", out / "var.img",
                        VAR_SIZE], check=True)
        # Left empty below: the mount point.
        for entry in (tree / "var").iterdir():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", tree, out / "rootfs.img",
                    IMAGE_SIZE], check=True)

    for system in kernels(arch, release):
        version = kernel(system)[0].removeprefix("linux-image-")
        initramfs = out / "initramfs"
        for d in ("bin", "lib", "proc", "dev", "newroot"):
            (initramfs / d).mkdir(parents=True)
        shutil.copy(device.cache() / arch / "busybox", initramfs / "bin" / "busybox")
        shutil.copy(GUEST / "initramfs-init", initramfs / "init")
        order = []
        for m in module_order(tree, version, initramfs_modules(arch)):
            # busybox's insmod takes no compressed module.
            name = Path(m).name.split(".ko")[0] + ".ko"
            data = (tree / "lib/modules" / version / m).read_bytes()
            if m.endswith(".xz"):
                data = lzma.decompress(data)
            (initramfs / "lib" / name).write_bytes(data)
            order.append(name)
        (initramfs / "lib" / "order").write_text("\n".join(order) + "\n")
        device.pack(initramfs, out / f"initramfs-{system}.cpio")
        shutil.rmtree(initramfs)
    shutil.rmtree(tree)
    hook.unlink()


def image_name(arch, flavour, release="bookworm"):
    """The cache folder's name of an image without its key: the arch, then any release but
    bookworm, then any flavour but systemd's."""
    return "-".join([arch] + [release] * (release != "bookworm")
                    + [flavour] * (flavour != "systemd"))


def unused_for(folder):
    """Seconds since the image in folder was last used (or its build began)."""
    return time.time() - max(f.stat().st_mtime for f in (folder, *folder.glob("done")))


def images(system, flavour="systemd"):
    """The folder with the rootfs.img of a system's arch and release (SYSTEMS; an arch is
    the system of its name) in flavour (FLAVOURS), with var.img where /var is separate, and
    the initramfs-SYSTEM.cpio of each system that boots it, built first when missing (its
    file "done" holds the build's seconds, its time the last use). Safe to call from
    parallel tests and clones: one builds, the others wait for it."""
    arch, release = SYSTEMS[system], release_of(system)
    subprocess.run(["bash", "-c", 'source "$0" && need_packages "$@"',
                    ROOT / "scripts" / "lib.sh", *HOST_PACKAGES], check=True, stdout=sys.stderr)
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        name = image_name(arch, flavour, release)
        ready = CACHE / f"{name}-{cache_key(arch, flavour, release)}"
        if not (ready / "done").exists():
            # Builds are made under this lock, so any other build folder is a broken one.
            # Another key of the same image, unless another clone used it lately, and
            # anything unused for long.
            for old in CACHE.iterdir():
                key = old.name.rpartition("-")[2]
                if old.is_dir() and ("-build-" in old.name
                                     or (old.name == f"{name}-{key}"
                                         and unused_for(old) > UNUSED_SAME)
                                     or unused_for(old) > UNUSED_ANY):
                    shutil.rmtree(old)
            work = Path(tempfile.mkdtemp(dir=CACHE, prefix=f"{name}-build-"))
            start = time.monotonic()
            build(arch, work, flavour, release)
            (work / "done").write_text(f"{time.monotonic() - start:.0f}\n")
            work.rename(ready)
        os.utime(ready / "done")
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
         flavour="systemd", reboots=False, kernel_args=""):
    """Boots a system (SYSTEMS) in flavour (memory MiB) with vmtest=SCENARIO and the folder
    share as its /host (read-only), echoing the timed console lines to the file log; returns
    harness.device's Console once QEMU ends (killed after limit seconds: a negative status;
    one that never reached the test hook is booted once more, see STARTED).
    disk_limits, {STEP: (BYTES_PER_S, OPS_PER_S)}: on the guest's "vm: STEP" line, the host
    caps the root disk there (see limit_disk). reboots: a reboot of the guest boots it
    again in the same QEMU, on the same disks (a reset too, so only the hard limit ends a
    guest that resets for good), rather than ending QEMU. kernel_args: more of the kernel's
    command line."""
    ready = images(system, flavour)
    virtio = ARCHES[SYSTEMS[system]].virtio
    with tempfile.TemporaryDirectory(prefix="vigilor-qmp-") as tmp:
        qmp_socket = Path(tmp) / "qmp"
        disks = {name: ready / image for name, image in (("root", "rootfs.img"), ("var", "var.img"))
                 if (ready / image).exists()}
        extra = [*(arg for name, image in disks.items() for arg in (
                     "-drive", f"file={image},if=none,id={name},format=raw",
                     "-device", f"virtio-blk-{virtio},drive={name}")),
                 "-snapshot",
                 "-fsdev", f"local,id=host,path={share},security_model=none,readonly=on",
                 "-device", f"virtio-9p-{virtio},fsdev=host,mount_tag=host",
                 "-qmp", f"unix:{qmp_socket},server=on,wait=off"]
        # Of the kernel's messages only the critical ones reach the console (softdog's, the
        # watchdog core's, the last "reboot: ..."); systemd's own status lines do too.
        command = device.qemu_command(
            system, device.kernel(system), ready / f"initramfs-{system}.cpio",
            f"loglevel=3 panic=-1 systemd.log_color=0 vmtest={scenario} {kernel_args}".rstrip(),
            memory=memory, cpus=2, extra_args=extra)
        if reboots:
            command.remove("-no-reboot")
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
