# The shipped 32-bit build (clang + lld, with PDBs), and a client's toolchain
# for the installed package (lib/x86/cmake/qmhost/toolchain/).
set(QMHOST_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
