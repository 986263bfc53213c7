# Cross-building the engine for 64-bit Windows on Debian with MinGW-w64
# (the posix thread model, which std::thread needs):
#   cmake -G Ninja -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The programs are linked statically, so that they need only the system's
# own DLLs. When wine is installed, the tests run under it, through
# cmake/wine.sh, which runs again a program that wine failed to start.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVELA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVELA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVELA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVELA_MINGW}-windres)

# Libraries and headers come from the MinGW tree only, never from the
# Linux system's own folders.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVELA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh)
endif()
