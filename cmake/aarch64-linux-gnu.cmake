# Cross-building for linux_arm64 on Debian (amd64) with its multiarch packages: the :arm64 -dev
# packages install beside the amd64 ones (scripts/install-deps.sh --arm64), the compiler is
# crossbuild-essential-arm64's, and protoc and grpc_cpp_plugin are the host's. Programs built here
# run under qemu-user-static, which is also how CTest runs the unit tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Libraries and packages of the target's architecture only; programs (protoc, the gRPC plugin) of the host.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
