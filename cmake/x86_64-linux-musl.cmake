# Build against musl with the build machine's g++ (Debian: apt-get install musl-tools g++):
#   cmake -S . -B build/musl -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-musl.cmake \
#     -DVIGILOR_STATIC=ON && cmake --build build/musl
# musl comes with no C++ library, and none is linked: the daemon needs nothing of
# libstdc++'s runtime (no exceptions, RTTI, iostreams or heap), only its headers, which
# are used here over musl's C headers. Should the daemon ever need libstdc++'s runtime, the
# link fails, rather than take in code built for glibc. The daemon alone: the tests would
# need a libstdc++ built for musl.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
set(BUILD_TESTING OFF CACHE BOOL "Build the tests")

set(musl_lib /usr/lib/x86_64-linux-musl)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# musl has no kernel headers of its own: <linux/watchdog.h> and what it includes come from
# linux-libc-dev, through a folder that holds them alone, so that no glibc header can stand
# in for one that musl lacks (libstdc++ looks for glibc's <sys/single_threaded.h>).
set(kernel_headers ${CMAKE_BINARY_DIR}/musl-kernel-headers)
file(MAKE_DIRECTORY ${kernel_headers})
file(CREATE_LINK /usr/include/linux ${kernel_headers}/linux SYMBOLIC)
file(CREATE_LINK /usr/include/asm-generic ${kernel_headers}/asm-generic SYMBOLIC)
file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${kernel_headers}/asm SYMBOLIC)

# No default include folder (they are glibc's): libstdc++'s, then the compiler's own, musl's
# and the kernel's, in the order g++ itself searches them.
string(JOIN " " CMAKE_CXX_FLAGS_INIT -nostdinc
       -isystem /usr/include/c++/${gcc_version}
       -isystem /usr/include/x86_64-linux-gnu/c++/${gcc_version}
       -isystem ${gcc_include} -isystem /usr/include/x86_64-linux-musl
       -idirafter ${kernel_headers}
       -include ${CMAKE_CURRENT_LIST_DIR}/libstdc++-on-musl.h)
# Linked by the C driver with musl's own recipe (start files, libraries): the C library and
# libgcc's helpers, and no C++ library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=${musl_lib}/musl-gcc.specs")
set(CMAKE_CXX_LINK_EXECUTABLE
    "gcc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
