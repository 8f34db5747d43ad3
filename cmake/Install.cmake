# Installation: the tool, the libraries with versioned names, the headers,
# psdfilter.pc, the CMake package a consumer finds with find_package(psdfilter)
# (psdfilter::psdfilter the filter, psdfilter::api the public C library), the
# manual page and the shell completions; and the Debian package CPack makes of
# all of it. Included last from the top level, once every target exists.
include(CMakePackageConfigHelpers)

# The libraries' interface version: the number in their SONAME
# (libpsdfilter_api.so.1), raised only when a change breaks programs linked
# against an older one. A host that loads the filter by its plain name finds it
# through the unversioned link, which is installed beside it.
set(PSDFILTER_SOVERSION 1)
set(PSDFILTER_LIBRARY_VERSION ${PSDFILTER_SOVERSION}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
foreach(library toolkit psdfilter psdfilter_api)
  set_target_properties(${library} PROPERTIES VERSION ${PSDFILTER_LIBRARY_VERSION} SOVERSION ${PSDFILTER_SOVERSION})
endforeach()

# Installed, the libraries and the tool find each other through paths relative
# to themselves, so that any prefix given at install time holds.
file(RELATIVE_PATH PSDFILTER_BIN_TO_LIB "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(toolkit psdfilter psdfilter_api PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS toolkit psdfilter psdfilter_api EXPORT psdfilterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public library as one static archive too, for `pkg-config --static`:
# everything it is made of (its own code, the format core, the colour
# arithmetic) in libpsdfilter_api.a, and the system libraries it needs in
# psdfilter.pc's private fields.
find_package(JPEG REQUIRED)
add_library(psdfilter_api_archive STATIC $<TARGET_OBJECTS:psdfilter_api_objects> $<TARGET_OBJECTS:psd_core_objects>
  $<TARGET_OBJECTS:psd_colour_objects>)
target_include_directories(psdfilter_api_archive PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(psdfilter_api_archive PUBLIC PkgConfig::LCMS2 JPEG::JPEG PkgConfig::SPNG ZLIB::ZLIB PkgConfig::LIBDEFLATE)
set_target_properties(psdfilter_api_archive PROPERTIES OUTPUT_NAME psdfilter_api)
install(TARGETS psdfilter_api_archive ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${PROJECT_SOURCE_DIR}/api/psdfilter.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/psdfilter)
install(FILES ${PROJECT_SOURCE_DIR}/filter/filter.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/psdfilter/filter)
install(FILES ${PROJECT_SOURCE_DIR}/toolkit/toolkit.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/psdfilter/toolkit)

# psdfilter.pc, with paths relative to where it lies.
file(RELATIVE_PATH PSDFILTER_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" PSDFILTER_PC_TO_PREFIX "${PSDFILTER_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/api/psdfilter.pc.in ${PROJECT_BINARY_DIR}/psdfilter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/psdfilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT psdfilterTargets NAMESPACE psdfilter:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psdfilter)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/psdfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/psdfilterConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psdfilter)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/psdfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/psdfilterConfig.cmake ${PROJECT_BINARY_DIR}/psdfilterConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psdfilter)

# The tool, its manual page and its completions for bash and zsh, where
# those shells look: bash-completion's folder, and zsh's folder for a
# distribution's functions under /usr, its site folder under any other prefix.
if(TARGET psdfilter_cli)
  set_target_properties(psdfilter_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${PSDFILTER_BIN_TO_LIB}")
  install(TARGETS psdfilter_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(PSDFILTER_VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cli/psdfilter.1 ${PROJECT_BINARY_DIR}/psdfilter.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/psdfilter.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/completion/psdfilter.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME psdfilter)
  set(PSDFILTER_ZSH_COMPLETION_DIR "" CACHE STRING
    "Where the zsh completion is installed, relative to the prefix (empty: chosen by the prefix)")
  if(PSDFILTER_ZSH_COMPLETION_DIR)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/completion/_psdfilter DESTINATION ${PSDFILTER_ZSH_COMPLETION_DIR})
  else()
    # The prefix is known only when installing (cmake --install --prefix, CPack).
    install(CODE "
      set(zsh_folder site-functions)
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(zsh_folder vendor-completions)
      endif()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${zsh_folder}\"
        TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/cli/completion/_psdfilter\")")
  endif()
endif()

# `cpack -G DEB` in the build folder: one Debian package with all of the above
# (and the Python module, when it is built), under /usr, its dependencies on
# the system's libraries found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME psdfilter)
set(CPACK_PACKAGE_VENDOR "psdfilter")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reads, renders and writes Photoshop (PSD and PSB) files")
set(CPACK_PACKAGE_DESCRIPTION
  "The psdfilter tool (info, decode, render, encode, extract), the public C library <psdfilter/psdfilter.h> with its pkg-config file and CMake package, the filter library and its toolkit, and the Python module.")
set(CPACK_PACKAGE_CONTACT "psdfilter maintainers <psdfilter@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-numpy")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
