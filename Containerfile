# Vigilor as a container image: the fully static daemon, alone in an empty image. FROM
# scratch and a COPY from the build context, so the build needs no registry and no
# network. The context is the stripped static daemon, as `cmake --install --strip` puts
# it in sbin/. How to build and run it, and why each run option: vigilor(8), CONTAINERS.

FROM scratch
COPY vigilor /vigilor
ENTRYPOINT ["/vigilor"]
