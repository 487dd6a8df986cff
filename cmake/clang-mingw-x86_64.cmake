# The shipped 64-bit build (clang + lld, with PDBs), and a client's toolchain
# for the installed package.
set(QMHOST_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
