# Vigilor as a container image: the fully static daemon, alone in an empty image.
#
# Build (BuildKit or Podman; the build stage cross-compiles for 32-bit ARM):
#   docker build -f Containerfile -t vigilor .                                  # this machine's arch
#   docker buildx build -f Containerfile --platform linux/arm/v7 -t vigilor:armhf .
# Run: the watchdog is the only device it gets, the settings directory is read-only, and
# nothing else is needed (no network, no capability, no writable file system):
#   docker run -d --name vigilor --restart always --device /dev/watchdog \
#     -v /corvelline/user-meta:/corvelline/user-meta:ro \
#     --network none --read-only --cap-drop ALL --security-opt no-new-privileges vigilor
# Mount the settings directory, not single files: the platform may replace a file by a
# new one, which a bind mount of the old file would never show.
# Stopping the container resets the device within the watchdog timeout; see vigilor(8).

FROM --platform=$BUILDPLATFORM debian:12 AS build
ARG BUILDARCH
ARG TARGETARCH
ARG TARGETVARIANT
# The target decides the compiler: this machine's own, or Debian's armhf cross compiler.
RUN case "$TARGETARCH$TARGETVARIANT" in \
      "$BUILDARCH") echo >/toolchain-args; cross= ;; \
      armv7) echo -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-linux-gnueabihf.cmake >/toolchain-args; \
             cross=g++-arm-linux-gnueabihf ;; \
      *) echo "unsupported target $TARGETARCH$TARGETVARIANT on $BUILDARCH" >&2; exit 1 ;; \
    esac \
 && apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      cmake ninja-build g++ $cross \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY app app/
COPY cmake cmake/
COPY packaging packaging/
RUN cmake -S . -B /build -G Ninja -DVIGILOR_STATIC=ON -DVIGILOR_TESTS=OFF $(cat /toolchain-args) \
 && cmake --build /build \
 && cmake --install /build --strip --prefix /out

FROM scratch
COPY --from=build /out/sbin/vigilor /vigilor
ENTRYPOINT ["/vigilor"]
