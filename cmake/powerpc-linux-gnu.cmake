# Cross build for the appliance's processor (32-bit big-endian PowerPC); tests run under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)

# Berkeley DB, Nettle, libxcrypt and ICU for this processor, as scripts/ppc-libs.sh builds
# them into the build tree: their prefix stands where the host has /usr, so headers,
# -l options and pkg-config find them as they find the host's.
if(NOT DEFINED TAVO_TARGET_PREFIX)
  set(TAVO_TARGET_PREFIX "${CMAKE_BINARY_DIR}/third-party/prefix" CACHE PATH
    "Third-party libraries built for the target (scripts/ppc-libs.sh)")
endif()
# Compiler checks run with the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVO_TARGET_PREFIX)
if(NOT EXISTS "${TAVO_TARGET_PREFIX}/lib/pkgconfig/icu-uc.pc")
  cmake_path(GET TAVO_TARGET_PREFIX PARENT_PATH libs_dir)
  message(FATAL_ERROR "No libraries for the target in ${TAVO_TARGET_PREFIX}: "
    "run scripts/ppc-libs.sh ${libs_dir} first")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu ${TAVO_TARGET_PREFIX})
# A section per function and object, as the libraries have, so that the linker can
# drop what the program never calls: the appliance has little storage.
set(CMAKE_C_FLAGS_INIT "-isystem ${TAVO_TARGET_PREFIX}/include -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${TAVO_TARGET_PREFIX}/include -ffunction-sections -fdata-sections")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${TAVO_TARGET_PREFIX}/lib -Wl,--gc-sections")
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${TAVO_TARGET_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The libraries are static: their own dependencies come along.
set(PKG_CONFIG_ARGN --static)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -cpu e500mc -L /usr/powerpc-linux-gnu)
