# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the -posix threading model, which
# std::thread needs), linked statically so that the executables need no DLL beside them. Tests
# run through Wine; the build-time generators are built for the host (cmake/windows/host_tools).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LENSDECK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LENSDECK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LENSDECK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LENSDECK_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${LENSDECK_MINGW_TRIPLE}-gcc-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${LENSDECK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O0 with -static does not link with C++23 (duplicate std::type_info::operator==), so even a
# debug build optimises a little.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(LENSDECK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CACHE)
if(LENSDECK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LENSDECK_WINE})
endif()
