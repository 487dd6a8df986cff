# The shipped builds, 32- and 64-bit (clang-mingw-i686.cmake and
# clang-mingw-x86_64.cmake set QMHOST_MINGW_ARCH and include this): clang in
# mingw mode with lld, over the mingw-w64 headers and libraries and the cross
# GCC's own libstdc++ and libgcc (one runtime for both compilers). lld writes
# CodeView PDBs, which GNU ld cannot: QMHOST_PDB makes the DLL and the tool
# link one each (CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QMHOST_MINGW_ARCH})
set(QMHOST_MINGW_TRIPLE ${QMHOST_MINGW_ARCH}-w64-mingw32)
set(QMHOST_CLANG_TRIPLE ${QMHOST_MINGW_ARCH}-w64-windows-gnu)
set(QMHOST_GCC_CROSS ${QMHOST_MINGW_TRIPLE}-g++-posix)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QMHOST_CLANG_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${QMHOST_CLANG_TRIPLE})
set(CMAKE_RC_COMPILER ${QMHOST_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${QMHOST_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
# llvm-strip keeps the debug directory that points a debugger at the PDB.
set(CMAKE_STRIP llvm-strip CACHE FILEPATH "")
set(QMHOST_PDB ON)
set(CMAKE_SYSROOT /usr/${QMHOST_MINGW_TRIPLE})

# clang does not find Debian's GCC folder (lib/gcc/<triple>/<N>-posix) by
# itself: take libstdc++'s headers and libgcc's folder from the cross GCC.
execute_process(COMMAND ${QMHOST_GCC_CROSS} -print-libgcc-file-name
                OUTPUT_VARIABLE QMHOST_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE QMHOST_GCC_FOUND)
if(NOT QMHOST_GCC_FOUND EQUAL 0 OR NOT EXISTS "${QMHOST_LIBGCC}")
  message(FATAL_ERROR "${QMHOST_GCC_CROSS} is needed for libstdc++ and libgcc")
endif()
get_filename_component(QMHOST_GCC_DIR ${QMHOST_LIBGCC} DIRECTORY)
set(QMHOST_CXX_DIR ${QMHOST_GCC_DIR}/include/c++)
# -gcodeview: the debug information (with -g of RelWithDebInfo) is CodeView,
# which lld gathers into the PDB; nothing of it stays in the image.
set(CMAKE_C_FLAGS_INIT "-gcodeview")
set(CMAKE_CXX_FLAGS_INIT
    "-gcodeview -nostdinc++ -isystem ${QMHOST_CXX_DIR} -isystem ${QMHOST_CXX_DIR}/${QMHOST_MINGW_TRIPLE} -isystem ${QMHOST_CXX_DIR}/backward")
# -B: GCC's crtbegin.o/crtend.o, which register the DWARF unwind tables that
# libgcc_eh walks on i686 (mingw-w64's own pair does not, and a throw then
# aborts).
# -pthread: winpthreads, which the posix libstdc++ uses.
set(QMHOST_CLANG_LINK
    "-fuse-ld=lld -B${QMHOST_GCC_DIR} -L${QMHOST_GCC_DIR} -pthread -Wno-unused-command-line-argument")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${QMHOST_CLANG_LINK})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${QMHOST_CLANG_LINK})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${QMHOST_CLANG_LINK})

set(CMAKE_FIND_ROOT_PATH /usr/${QMHOST_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
set(QMHOST_MINGW_LIB_DIR /usr/${QMHOST_MINGW_TRIPLE}/lib)
