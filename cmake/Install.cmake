# Installing: `cmake --install BUILD --prefix DIR` lays out a complete, relocatable
# copy under DIR:
#
#   include/quarvel/Quarvel.h, include/quarvel/platform/*.h   the public interface
#   lib/libquarvel.so, lib/libquarvelplatform.so              the libraries
#   lib/pkgconfig/quarvel.pc, lib/cmake/Quarvel/              for programs built against DIR
#   libexec/quarvel/tolvane                                   the agent
#   share/applications/quarvel-tolvane.desktop                its entry, for the locator
#   bin/quarvel, bin/QuarvelTest                              the programs
#
# The platform looks for application entries in the data directory next to its own
# library, so a program built against DIR finds and launches DIR's agent with
# nothing set by hand.

include(CMakePackageConfigHelpers)

set(QUARVEL_INSTALL_AGENTDIR ${CMAKE_INSTALL_LIBEXECDIR}/quarvel)
set(QUARVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quarvel)

# ---- headers: Quarvel.h and the platform headers it includes ---------------------------
install(FILES ${PROJECT_SOURCE_DIR}/Quarvel.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel
    COMPONENT Development)
install(FILES
    ${PROJECT_SOURCE_DIR}/platform/PlatformTypes.h
    ${PROJECT_SOURCE_DIR}/platform/Status.h
    ${PROJECT_SOURCE_DIR}/platform/Files.h
    ${PROJECT_SOURCE_DIR}/platform/PropertyList.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel/platform
    COMPONENT Development)

# ---- libraries and the CMake package -------------------------------------------------
set_target_properties(quarvel_platform PROPERTIES EXPORT_NAME Platform)
install(TARGETS Quarvel quarvel_platform
    EXPORT QuarvelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
            NAMELINK_COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel)
install(EXPORT QuarvelTargets
    NAMESPACE Quarvel::
    DESTINATION ${QUARVEL_INSTALL_CMAKEDIR}
    COMPONENT Development)

file(WRITE ${PROJECT_BINARY_DIR}/cmake/QuarvelConfig.cmake.in [=[
@PACKAGE_INIT@
# Quarvel::Quarvel, the login-item library (it brings Quarvel::Platform along).
include("${CMAKE_CURRENT_LIST_DIR}/QuarvelTargets.cmake")
check_required_components(Quarvel)
]=])
configure_package_config_file(
    ${PROJECT_BINARY_DIR}/cmake/QuarvelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/QuarvelConfig.cmake
    INSTALL_DESTINATION ${QUARVEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/cmake/QuarvelConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/cmake/QuarvelConfig.cmake
    ${PROJECT_BINARY_DIR}/cmake/QuarvelConfigVersion.cmake
    DESTINATION ${QUARVEL_INSTALL_CMAKEDIR}
    COMPONENT Development)

# ---- pkg-config ----------------------------------------------------------------------
# The prefix is found from the file's own place, so the copy stays usable when moved.
# The run path lets a program built from these flags find the libraries it was built
# against without any variable set.
file(RELATIVE_PATH QUARVEL_PC_TO_PREFIX
    /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" QUARVEL_PC_TO_PREFIX "${QUARVEL_PC_TO_PREFIX}")
file(WRITE ${PROJECT_BINARY_DIR}/quarvel.pc
"prefix=\${pcfiledir}/${QUARVEL_PC_TO_PREFIX}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: Quarvel
Description: Read and edit the current user's login items
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}/quarvel
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -lquarvel -lquarvelplatform
")
install(FILES ${PROJECT_BINARY_DIR}/quarvel.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)

# ---- programs ------------------------------------------------------------------------
if(TARGET quarvel)
    install(TARGETS quarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()
if(TARGET QuarvelTest)
    install(TARGETS QuarvelTest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()

# ---- the agent and its application entry ---------------------------------------------
if(TARGET tolvane)
    # libexec/quarvel is two levels below the prefix.
    set_target_properties(tolvane PROPERTIES
        INSTALL_RPATH "$ORIGIN/../../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS tolvane RUNTIME DESTINATION ${QUARVEL_INSTALL_AGENTDIR} COMPONENT Runtime)

    # Written at install time, so that Exec names the agent under the prefix given to
    # `cmake --install --prefix`. Exec holds the path as one quoted argument by the
    # desktop-entry rules, then with the string escapes; TryExec holds the plain path
    # with only the string escapes.
    set(QUARVEL_ENTRY_CODE [=[
        set(agentPath "${CMAKE_INSTALL_PREFIX}/@QUARVEL_INSTALL_AGENTDIR@/tolvane")
        set(quoted "${agentPath}")
        string(REPLACE "\\" "\\\\" quoted "${quoted}")
        string(REPLACE "\"" "\\\"" quoted "${quoted}")
        string(REPLACE "`" "\\`" quoted "${quoted}")
        string(REPLACE "$" "\\$" quoted "${quoted}")
        set(quoted "\"${quoted}\"")
        string(REPLACE "%" "%%" quoted "${quoted}")
        string(REPLACE "\\" "\\\\" quoted "${quoted}")
        string(REPLACE "\\" "\\\\" plain "${agentPath}")
        foreach(variable quoted plain)
            string(REPLACE "\t" "\\t" ${variable} "${${variable}}")
            string(REPLACE "\n" "\\n" ${variable} "${${variable}}")
        endforeach()
        set(entryDir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/applications")
        file(MAKE_DIRECTORY "${entryDir}")
        file(WRITE "${entryDir}/quarvel-tolvane.desktop"
"[Desktop Entry]
Type=Application
Name=Tolvane
Comment=Keeps the current user's login items for Quarvel
Exec=${quoted}
TryExec=${plain}
NoDisplay=true
Terminal=false
X-Quarvel-Signature=tolv
")
        message(STATUS "Installing: ${entryDir}/quarvel-tolvane.desktop")
    ]=])
    string(CONFIGURE "${QUARVEL_ENTRY_CODE}" QUARVEL_ENTRY_CODE @ONLY)
    install(CODE "${QUARVEL_ENTRY_CODE}" COMPONENT Runtime)
endif()
