"""A real Debian 12 with systemd as PID 1 in the emulated amd64 device.

    python3 -m harness.system       build the images when missing or stale; print their folder

`images()` builds them: mmdebstrap makes the root file system from the host's Debian
sources, with the modules the guest needs taken from the same Debian kernel the emulated
devices boot (its .deb is fetched in the build, and depmod run in the chroot); mkfs.ext4 -d
turns the tree into a disk image without a loop mount; a busybox initramfs loads the virtio
disk and ext4 modules, mounts the disk and hands over to systemd. They are cached under
.cache/system and rebuilt when the kernel, the package set or this builder changes.

`boot()` starts the system through harness.device's launcher with the disk in -snapshot
mode (the image stays clean) and a host folder as the guest's /host (9p). On a boot with
vmtest=SCENARIO, the image's vmtest.service runs /host/guest.sh SCENARIO and powers off.
"""
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from harness import device

ROOT = device.ROOT
GUEST = ROOT / "harness" / "guest" / "system"
CACHE = Path(os.environ.get("VIGILOR_SYSTEM_CACHE", ROOT / ".cache" / "system"))

# systemd as PID 1 and what the tests drive: podman and crun build and run the container
# image, catatonit is podman's --init, procps gives pgrep.
PACKAGES = ("systemd", "systemd-sysv", "udev", "kmod", "dbus", "podman", "crun", "catatonit",
            "procps")
# Loaded by the initramfs, in this order (each needs the ones before): the virtio disk, ext4.
INITRAMFS_MODULES = ("drivers/virtio/virtio_ring", "drivers/virtio/virtio",
                     "drivers/virtio/virtio_pci_legacy_dev",
                     "drivers/virtio/virtio_pci_modern_dev", "drivers/virtio/virtio_pci",
                     "drivers/block/virtio_blk", "lib/crc16", "crypto/crc32c_generic",
                     "fs/mbcache", "fs/jbd2/jbd2", "fs/ext4/ext4")
# Taken into the root file system (modprobe finds them there): the above, softdog and its
# core, 9p over virtio for the host share, overlay for podman's storage.
ROOTFS_MODULES = ("drivers/virtio/", "drivers/block/virtio_blk.ko", "lib/crc16.ko",
                  "crypto/crc32c_generic.ko", "fs/mbcache.ko", "fs/jbd2/", "fs/ext4/",
                  "drivers/watchdog/softdog.ko", "drivers/watchdog/watchdog.ko", "fs/9p/",
                  "net/9p/", "fs/netfs/", "fs/fscache/", "fs/overlayfs/")
IMAGE_SIZE = "2G"
GUEST_FILES = ("vmtest", "vmtest.service", "initramfs-init")  # in GUEST
HOST_PACKAGES = ("mmdebstrap", "e2fsprogs", "cpio")


def kernel():
    """The Debian kernel package the emulated amd64 device boots, from harness.device's
    cache (fetched first when missing): (package name, version)."""
    package, version, _ = (device.cache() / "amd64" / "kernel-version").read_text().strip().split("_")
    return package, version


def cache_key():
    """What the images are made of: the kernel, the package set and the builder."""
    h = hashlib.sha256()
    h.update(repr((kernel(), PACKAGES, ROOTFS_MODULES, INITRAMFS_MODULES, IMAGE_SIZE)).encode())
    for f in (Path(__file__), *(GUEST / g for g in GUEST_FILES)):
        h.update(f.read_bytes())
    return h.hexdigest()[:16]


def debian_sources():
    """The host's Debian apt sources, for mmdebstrap: the same mirror the host uses."""
    for f in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        if Path(f).exists():
            return f
    raise FileNotFoundError("no Debian apt sources file on this machine")


def customize_script(package, version):
    """mmdebstrap customize hook (sh, the root tree as $1): the kernel modules with their
    depmod, the test hook unit, and fewer units: those that only slow a test boot down,
    and the login prompts, which would take the serial console from the test script."""
    release = package.removeprefix("linux-image-")
    members = " ".join(f"'./lib/modules/{release}/kernel/{m}*'" for m in ROOTFS_MODULES)
    return f"""#!/bin/sh
set -eu
chroot "$1" sh -c 'cd /tmp && apt-get -q download {package}={version}'
dpkg-deb --fsys-tarfile "$1"/tmp/{package}_*.deb |
  tar -x -C "$1" --wildcards {members} './lib/modules/{release}/modules.builtin*' \
    './lib/modules/{release}/modules.order'
rm "$1"/tmp/{package}_*.deb
chroot "$1" depmod -a {release}
install -m 755 "{GUEST}/vmtest" "$1/usr/local/sbin/vmtest"
install -m 644 "{GUEST}/vmtest.service" "$1/etc/systemd/system/vmtest.service"
chroot "$1" systemctl enable vmtest.service
chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
  e2scrub_reap.service fstrim.timer podman-auto-update.timer podman-restart.service \
  podman.socket systemd-timesyncd.service getty@tty1.service serial-getty@ttyS0.service
echo debian >"$1/etc/hostname"
"""


def build(out, package, version):
    """Builds rootfs.img and initramfs.cpio in out."""
    tree = out / "tree"
    hook = out / "customize"
    hook.write_text(customize_script(package, version))
    hook.chmod(0o755)
    subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", "--include=" + ",".join(PACKAGES),
                    "--aptopt=Acquire::Languages \"none\"",
                    # Documentation only fills the image.
                    "--dpkgopt=path-exclude=/usr/share/man/*",
                    "--dpkgopt=path-exclude=/usr/share/doc/*",
                    "--dpkgopt=path-exclude=/usr/share/locale/*",
                    f"--customize-hook={hook}",
                    "bookworm", str(tree), debian_sources()], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", tree, out / "rootfs.img",
                    IMAGE_SIZE], check=True)

    release = package.removeprefix("linux-image-")
    initramfs = out / "initramfs"
    for d in ("bin", "lib", "proc", "dev", "newroot"):
        (initramfs / d).mkdir(parents=True)
    shutil.copy(device.cache() / "amd64" / "busybox", initramfs / "bin" / "busybox")
    shutil.copy(GUEST / "initramfs-init", initramfs / "init")
    order = []
    for m in INITRAMFS_MODULES:
        name = Path(m).name + ".ko"
        shutil.copy(tree / "lib/modules" / release / "kernel" / (m + ".ko"), initramfs / "lib" / name)
        order.append(name)
    (initramfs / "lib" / "order").write_text("\n".join(order) + "\n")
    device.pack(initramfs, out / "initramfs.cpio")
    shutil.rmtree(tree)
    shutil.rmtree(initramfs)
    hook.unlink()


def images():
    """The folder with rootfs.img and initramfs.cpio, built first when missing or
    stale. Safe to call from parallel tests: one builds, the others wait for it."""
    subprocess.run(["bash", "-c", 'source "$0" && need_packages "$@"',
                    ROOT / "scripts" / "lib.sh", *HOST_PACKAGES], check=True, stdout=sys.stderr)
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        key = cache_key()
        ready = CACHE / key
        if not (ready / "done").exists():
            for old in CACHE.iterdir():
                if old.is_dir():
                    shutil.rmtree(old)
            package, version = kernel()
            work = Path(tempfile.mkdtemp(dir=CACHE))
            build(work, package, version)
            (work / "done").touch()
            work.rename(ready)
        return ready


def boot(scenario, share, log, limit=900):
    """Boots the system with vmtest=SCENARIO and the folder share as its /host (read-only),
    echoing the timed console lines to the file log; returns harness.device's Console once
    QEMU ends (killed after limit seconds: a negative status)."""
    ready = images()
    extra = ["-drive", f"file={ready / 'rootfs.img'},if=virtio,format=raw", "-snapshot",
             "-virtfs", f"local,path={share},mount_tag=host,security_model=none,readonly=on"]
    # Of the kernel's messages only the critical ones reach the console (softdog's, the
    # watchdog core's, the last "reboot: ..."); systemd's own status lines do too.
    command = device.qemu_command(
        "amd64", device.kernel("amd64"), ready / "initramfs.cpio",
        f"loglevel=3 panic=-1 systemd.log_color=0 vmtest={scenario}", memory=1024, cpus=2,
        extra_args=extra)
    with open(log, "w") as echo:
        return device.run(command, limit, echo)


if __name__ == "__main__":
    print(images())
