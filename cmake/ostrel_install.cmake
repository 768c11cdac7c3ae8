# Installs the library (static, or shared with BUILD_SHARED_LIBS), the public headers under include/ostrel/, a CMake package
# (find_package(ostrel) gives ostrel::ostrel) and a pkg-config file. All paths are relative to
# the prefix, so a tree installed with cmake --install --prefix P can be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OSTREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
set(OSTREL_PACKAGE_BUILD_DIR ${PROJECT_BINARY_DIR}/package)

# A shared library goes in as libostrel.so.X.Y.Z with its soname link and the link that -lostrel
# finds; a Windows DLL beside the programs, its import library in the library folder.
install(TARGETS ostrel_lib EXPORT ostrelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${OSTREL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)

install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${OSTREL_PACKAGE_DIR})
configure_package_config_file(cmake/ostrelConfig.cmake.in
                              ${OSTREL_PACKAGE_BUILD_DIR}/ostrelConfig.cmake
                              INSTALL_DESTINATION ${OSTREL_PACKAGE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${OSTREL_PACKAGE_BUILD_DIR}/ostrelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${OSTREL_PACKAGE_BUILD_DIR}/ostrelConfig.cmake
              ${OSTREL_PACKAGE_BUILD_DIR}/ostrelConfigVersion.cmake
        DESTINATION ${OSTREL_PACKAGE_DIR})

# The pkg-config file finds the prefix from its own place; absolute folders are written as given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OSTREL_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(OSTREL_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(OSTREL_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH OSTREL_PC_UP ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
       ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" OSTREL_PC_UP "${OSTREL_PC_UP}")
  set(OSTREL_PC_PREFIX "\${pcfiledir}/${OSTREL_PC_UP}")
  set(OSTREL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(OSTREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# What a static link needs beyond -lostrel (the C++ runtime) is Libs.private, which
# pkg-config --static adds; a shared library names its own needs.
set(OSTREL_PC_LIBS_PRIVATE "")
if(OSTREL_CXX_RUNTIME)
  list(TRANSFORM OSTREL_CXX_RUNTIME PREPEND "-l" OUTPUT_VARIABLE OSTREL_PC_LIBS_PRIVATE)
  list(JOIN OSTREL_PC_LIBS_PRIVATE " " OSTREL_PC_LIBS_PRIVATE)
  set(OSTREL_PC_LIBS_PRIVATE "Libs.private: ${OSTREL_PC_LIBS_PRIVATE}")
endif()
configure_file(cmake/ostrel.pc.in ${OSTREL_PACKAGE_BUILD_DIR}/ostrel.pc @ONLY)
install(FILES ${OSTREL_PACKAGE_BUILD_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
