# What ships: one version (the project's) in a header and in the VERSIONINFO
# resources, import libraries for both ABIs, and the install tree with its
# CMake package.
include(CMakePackageConfigHelpers)

set(QMHOST_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${QMHOST_GENERATED_DIR}/qmhost/version.h @ONLY)

function(qmhost_version_resource target file description filetype)
  get_filename_component(QMHOST_RC_NAME ${file} NAME_WE)
  set(QMHOST_RC_FILE ${file})
  set(QMHOST_RC_DESCRIPTION ${description})
  set(QMHOST_RC_FILETYPE ${filetype})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/versioninfo.rc.in ${QMHOST_GENERATED_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${QMHOST_GENERATED_DIR}/${target}.rc)
endfunction()

qmhost_version_resource(qmhost qmhost.dll "qmhost: USB speakerphones as call-control devices" VFT_DLL)
qmhost_version_resource(qmhost_sim_dll qmhost_sim.dll "qmhost_sim: qmhost.dll over simulated devices, for client tests" VFT_DLL)
qmhost_version_resource(qmhostctl qmhostctl.exe "qmhostctl: what qmhost.dll answers on this machine" VFT_APP)
target_include_directories(qmhostctl PRIVATE ${QMHOST_GENERATED_DIR})

# Visual C++ clients link an import library in their own format, made from
# the same module definition file as the DLL.
find_program(QMHOST_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QMHOST_DLLTOOL_MACHINE i386:x86-64)
else()
  set(QMHOST_DLLTOOL_MACHINE i386)
endif()
set(QMHOST_VC_IMPORT_LIB ${CMAKE_BINARY_DIR}/lib/qmhost.lib)
add_custom_command(
  OUTPUT ${QMHOST_VC_IMPORT_LIB}
  COMMAND ${QMHOST_DLLTOOL} -m ${QMHOST_DLLTOOL_MACHINE} -d ${CMAKE_SOURCE_DIR}/src/qmhost.def -l ${QMHOST_VC_IMPORT_LIB}
  DEPENDS ${CMAKE_SOURCE_DIR}/src/qmhost.def
  COMMENT "Making the Visual C++ import library qmhost.lib"
  VERBATIM)
set(QMHOST_SIM_VC_IMPORT_LIB ${CMAKE_BINARY_DIR}/lib/qmhost_sim.lib)
add_custom_command(
  OUTPUT ${QMHOST_SIM_VC_IMPORT_LIB}
  COMMAND ${QMHOST_DLLTOOL} -m ${QMHOST_DLLTOOL_MACHINE} -d ${QMHOST_SIM_DEF_FILE} -l ${QMHOST_SIM_VC_IMPORT_LIB}
  DEPENDS ${QMHOST_SIM_DEF_FILE}
  COMMENT "Making the Visual C++ import library qmhost_sim.lib"
  VERBATIM)
add_custom_target(qmhost_vc_import_lib ALL DEPENDS ${QMHOST_VC_IMPORT_LIB} ${QMHOST_SIM_VC_IMPORT_LIB})

# One tree holds both architectures: each build installs its binaries (with
# their PDBs) into bin/<arch>/ and its import libraries into lib/<arch>/, x86
# or x64; the headers, the CMake package and the toolchain files are the same
# from either build. The package picks the consumer's architecture by its
# pointer size.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QMHOST_INSTALL_ARCH x64)
else()
  set(QMHOST_INSTALL_ARCH x86)
endif()
set(QMHOST_INSTALL_INCLUDEDIR include)
set(QMHOST_INSTALL_BINDIR bin/${QMHOST_INSTALL_ARCH})
set(QMHOST_INSTALL_LIBDIR lib/${QMHOST_INSTALL_ARCH})
set(QMHOST_INSTALL_CMAKEDIR lib/cmake/qmhost)

target_include_directories(qmhost INTERFACE $<INSTALL_INTERFACE:${QMHOST_INSTALL_INCLUDEDIR}>)
target_include_directories(qmhost_sim_dll INTERFACE $<INSTALL_INTERFACE:${QMHOST_INSTALL_INCLUDEDIR}>)
install(TARGETS qmhost qmhost_sim_dll EXPORT qmhostTargets
        RUNTIME DESTINATION ${QMHOST_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${QMHOST_INSTALL_LIBDIR})
install(TARGETS qmhostctl RUNTIME DESTINATION ${QMHOST_INSTALL_BINDIR})
if(QMHOST_PDB)
  install(FILES ${CMAKE_BINARY_DIR}/qmhost.pdb ${CMAKE_BINARY_DIR}/qmhostctl.pdb ${CMAKE_BINARY_DIR}/qmhost_sim.pdb
          DESTINATION ${QMHOST_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/include/qmhost/qmhost.h ${CMAKE_SOURCE_DIR}/include/qmhost/hid.h
              ${CMAKE_SOURCE_DIR}/include/qmhost/sim.h
              ${QMHOST_GENERATED_DIR}/qmhost/version.h
        DESTINATION ${QMHOST_INSTALL_INCLUDEDIR}/qmhost)
install(FILES ${QMHOST_VC_IMPORT_LIB} ${QMHOST_SIM_VC_IMPORT_LIB} DESTINATION ${QMHOST_INSTALL_LIBDIR})

install(EXPORT qmhostTargets NAMESPACE qmhost:: DESTINATION ${QMHOST_INSTALL_CMAKEDIR}/${QMHOST_INSTALL_ARCH})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qmhostConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/qmhostConfig.cmake
                              INSTALL_DESTINATION ${QMHOST_INSTALL_CMAKEDIR}
                              PATH_VARS QMHOST_INSTALL_INCLUDEDIR)
# Either architecture's consumer takes the package; qmhostConfig.cmake then
# tells one whose half the tree lacks.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qmhostConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/qmhostConfig.cmake ${CMAKE_BINARY_DIR}/qmhostConfigVersion.cmake
        DESTINATION ${QMHOST_INSTALL_CMAKEDIR})
# The tree stands alone: the walk-through of a client's tests and the
# examples it builds from (the headers carry the interface's own docs).
set(QMHOST_INSTALL_DOCDIR share/doc/qmhost)
install(FILES ${CMAKE_SOURCE_DIR}/docs/testing-your-client.md DESTINATION ${QMHOST_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/client/client.cpp DESTINATION ${QMHOST_INSTALL_DOCDIR}/examples/client)
install(FILES ${CMAKE_SOURCE_DIR}/examples/client-test/client_test.cpp
        DESTINATION ${QMHOST_INSTALL_DOCDIR}/examples/client-test)
# A client's CMake build takes the same toolchain as the library's
# (docs/testing-your-client.md).
install(FILES ${CMAKE_SOURCE_DIR}/cmake/clang-mingw.cmake ${CMAKE_SOURCE_DIR}/cmake/clang-mingw-i686.cmake
              ${CMAKE_SOURCE_DIR}/cmake/clang-mingw-x86_64.cmake
        DESTINATION ${QMHOST_INSTALL_CMAKEDIR}/toolchain)
