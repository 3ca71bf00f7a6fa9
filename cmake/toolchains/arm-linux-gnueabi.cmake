# Cross build for 32-bit ARM (Debian armel, soft float) whose test binaries
# run under qemu-arm. Debian's armel libraries are ARMv5TE, so hosted code uses
# the compiler's defaults; the module object gets its ARMv4T flags from
# cmake/ArmModule.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TZ2_ARM_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${TZ2_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TZ2_ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TZ2_ARM_TRIPLE})

# The cross toolchain's own tree holds libc and libstdc++; multiarch packages
# (libgtest-dev:armel) put libraries and CMake packages under
# /usr/lib/arm-linux-gnueabi and share the headers in /usr/include; armel
# packages that scripts/setup.sh unpacks rather than installs (Google
# Benchmark: it says why) have a tree of their own.
set(TZ2_ARMEL_UNPACKED /opt/tz2-armel)
set(CMAKE_FIND_ROOT_PATH /usr/${TZ2_ARM_TRIPLE} / ${TZ2_ARMEL_UNPACKED})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binfmt is not registered, so every target binary (tests, gtest discovery,
# tools) is started through qemu-arm; -L lets it find the armel dynamic loader
# and the libraries the module loader's dlopen needs.
find_program(TZ2_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TZ2_QEMU_ARM} -L /usr/${TZ2_ARM_TRIPLE})

# The matching binutils, for the module object and its check (which reads the
# ELF itself and needs only objdump).
find_program(TZ2_ARM_LD ${TZ2_ARM_TRIPLE}-ld REQUIRED)
find_program(TZ2_ARM_OBJDUMP ${TZ2_ARM_TRIPLE}-objdump REQUIRED)
find_program(TZ2_ARM_SIZE ${TZ2_ARM_TRIPLE}-size REQUIRED)

# GCC's note that the ARM argument-passing ABI of some types changed in 7.1
# concerns mixing objects built by old compilers; everything here is built by one.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
