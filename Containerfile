# Vigilor as a container image: the fully static daemon, alone in an empty image. The build
# needs no registry and no network: it copies the static daemon that CMake built, from the
# build context, into an empty image.
#
# Build (Podman, or Docker with BuildKit), for the architecture the daemon was built for:
#   cmake -S . -B build/amd64-static -G Ninja -DVIGILOR_STATIC=ON -DBUILD_TESTING=OFF
#   cmake --build build/amd64-static
#   cmake --install build/amd64-static --strip --prefix build/image
#   podman build -f Containerfile -t vigilor build/image/sbin
# (for armhf: the armhf static build, and --platform linux/arm/v7 to label the image).
#
# Run: the watchdog is the only device it gets, the settings directory is read-only, and
# nothing else is needed (no network, no capability, no writable file system):
#   podman run -d --name vigilor --restart always --device /dev/watchdog \
#     -v /corvelline/user-meta:/corvelline/user-meta:ro \
#     --network none --read-only --cap-drop ALL --security-opt no-new-privileges vigilor
# Mount the settings directory, not single files: the platform may replace a file by a
# new one, which a bind mount of the old file would never show.
#
# Stopping. Vigilor is the container's PID 1, and the kernel delivers no signal to a PID
# namespace's init that it has no handler for: `podman stop` / `docker stop` send SIGTERM,
# wait their whole timeout (10 s) and then SIGKILL. Either way the watchdog then resets
# the device one timeout later, as after `podman kill`. With --init, a small init is PID 1
# and passes SIGTERM on, so the stop is immediate (and so is the reset that follows).
# A crash under --restart always is restarted before the watchdog fires; see vigilor(8).

FROM scratch
COPY vigilor /vigilor
ENTRYPOINT ["/vigilor"]
