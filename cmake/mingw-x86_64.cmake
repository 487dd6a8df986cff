# Cross build for 64-bit Windows (PE32+) with mingw-w64 (posix threads); test
# programs run under Wine's 64-bit loader in a win64 prefix. The shipped DLL
# is the 32-bit one: this build keeps the code 64-bit clean.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# /usr/bin/wine hands a PE32+ image to the 64-bit loader.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
set(QMHOST_MINGW_LIB_DIR /usr/x86_64-w64-mingw32/lib)
