# Cross build for the router: 32-bit ARM, hard-float ABI, with Debian's
# arm-linux-gnueabihf compilers and the armhf development packages installed
# through multiarch. The tests run under qemu-user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# pkg-config finds the armhf .pc files only (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

# ctest runs each test program through the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
