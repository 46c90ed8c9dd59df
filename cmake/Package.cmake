# Debian packages with CPack: `make deb` (scripts/make-deb.sh) configures a release
# build for /usr and runs `cpack -G DEB` in it.
#
# CPack rather than a debian/ directory: the install rules already split everything
# into the components that the packages are (cmake/Install.cmake), so the packages
# hold exactly what `make install` writes, from one description, and the same
# build tree makes them without debhelper. dpkg-shlibdeps still computes every
# package's dependencies, and the library package gets its shlibs file.
#
#   libquarvel0      Runtime       the library, libquarvel.so.0
#   libquarvel-dev   Development   headers, the libquarvel.so link, quarvel.pc, CMake files
#   quarvel          Programs      the agent, the quarvel tool, QuarvelTest, their entries

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvel)
set(CPACK_PACKAGE_VENDOR "The Quarvel developers")
set(CPACK_PACKAGE_CONTACT "The Quarvel developers <quarvel@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Programs)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool needs libquarvel.so.0, which is in no installed package yet: shlibdeps
# reads it from the build tree, and the component dependency below names its package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/compress-manuals.cmake)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquarvel0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file names libquarvel0 for libquarvel.so.0; the triggers file runs
# ldconfig once after the package is unpacked (CPack's own scripts call it too).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "read and edit the current user's login items - library
Quarvel lets a desktop program read and edit the current user's login items:
the applications, documents and folders that open by themselves at login.

This package holds the shared library. It starts the Tolvane agent from the
quarvel package when a program first asks for the login items.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS quarvel)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquarvel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "read and edit the current user's login items - development files
Quarvel lets a desktop program read and edit the current user's login items:
the applications, documents and folders that open by themselves at login.

This package holds the C header Quarvel.h, the pkg-config file and the CMake
package (find_package(Quarvel), target Quarvel::Quarvel).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME quarvel)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "read and edit the current user's login items - agent and tools
Quarvel lets a desktop program read and edit the current user's login items:
the applications, documents and folders that open by themselves at login.

This package holds the Tolvane agent, which keeps the login items as XDG
autostart entries, the quarvel command and QuarvelTest, a small window that
lists, adds and removes login items.")

# Every package carries its copyright file and changelog where Debian wants them.
set(QUARVEL_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    OUTPUT_FILE ${QUARVEL_DEBIAN_CHANGELOG}
    COMMAND_ERROR_IS_FATAL ANY)
set(QUARVEL_DEBIAN_PACKAGES libquarvel0 libquarvel-dev quarvel)
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL QUARVEL_DEBIAN_PACKAGES)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${QUARVEL_DEBIAN_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
        COMPONENT ${component}
        EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
cpack_add_component(Runtime)
cpack_add_component(Development DEPENDS Runtime)
cpack_add_component(Programs DEPENDS Runtime)
