# Installing: `cmake --install BUILD --prefix DIR` lays out a complete, relocatable
# copy under DIR:
#
#   include/quarvel/Quarvel.h, include/quarvel/platform/*.h   the C interface
#   lib/libquarvel.so.0 (and the libquarvel.so link)          the library
#   lib/pkgconfig/quarvel.pc, lib/cmake/Quarvel/              for programs built against DIR
#   libexec/quarvel/tolvane                                   the agent
#   share/applications/quarvel-tolvane.desktop                its entry, for the locator
#   bin/quarvel, bin/QuarvelTest                              the programs
#   share/applications/quarvel-test.desktop,
#   share/icons/hicolor/scalable/apps/quarvel-test.svg,
#   share/man/man1/QuarvelTest.1                              QuarvelTest's entry, icon, manual
#   share/man/man1/quarvel.1, share/{bash-completion,zsh,fish}/...  the tool's (tools/)
#
# Three components: Runtime (the library), Development (headers, the .so link,
# pkg-config and CMake files) and Programs (the agent, the tool, QuarvelTest and
# their desktop files); the Debian packages split them further (debian/*.install).
# The platform is a static library inside libquarvel.so, the agent and the
# programs (those without the parts the library exports); none of it is installed.
#
# The library looks for application entries in the data directory of its own
# prefix, so a program built against DIR finds and launches DIR's agent with
# nothing set by hand. `cmake --build BUILD --target uninstall` (`make uninstall`)
# removes every file that the last install wrote, and the directories that installs
# made once they are empty.

include(CMakePackageConfigHelpers)

set(QUARVEL_INSTALL_AGENTDIR ${CMAKE_INSTALL_LIBEXECDIR}/quarvel)
set(QUARVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quarvel)

# ---- headers: Quarvel.h and the platform headers it includes ---------------------------
install(FILES ${PROJECT_SOURCE_DIR}/Quarvel.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel
    COMPONENT Development)
install(FILES
    ${PROJECT_SOURCE_DIR}/platform/include/platform/PlatformTypes.h
    ${PROJECT_SOURCE_DIR}/platform/include/platform/Status.h
    ${PROJECT_SOURCE_DIR}/platform/include/platform/Files.h
    ${PROJECT_SOURCE_DIR}/platform/include/platform/PropertyList.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarvel/platform
    COMPONENT Development)

# ---- the library and the CMake package -----------------------------------------------
install(TARGETS Quarvel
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
# Quarvel::Quarvel, the login-item library: link it and include <Quarvel.h>.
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
# No run path: a program built against a prefix outside the loader's search path
# sets its own or runs with LD_LIBRARY_PATH, as with any other library.
file(RELATIVE_PATH QUARVEL_PC_TO_PREFIX
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUARVEL_PC_TO_PREFIX "${QUARVEL_PC_TO_PREFIX}")
file(WRITE ${PROJECT_BINARY_DIR}/quarvel.pc
"prefix=\${pcfiledir}/${QUARVEL_PC_TO_PREFIX}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: Quarvel
Description: Read and edit the current user's login items
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}/quarvel
Libs: -L\${libdir} -lquarvel
")
install(FILES ${PROJECT_BINARY_DIR}/quarvel.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)

# ---- programs ------------------------------------------------------------------------
# The tool and QuarvelTest load libquarvel.so.0, found through a run path relative
# to the program, so a copy under any prefix runs its own library; the agent carries
# the platform and needs no library of ours.
if(TARGET quarvel)
    install(TARGETS quarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Programs)
endif()
if(TARGET QuarvelTest)
    install(TARGETS QuarvelTest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Programs)
    install(FILES ${PROJECT_SOURCE_DIR}/QuarvelTest/desktop/quarvel-test.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT Programs)
    install(FILES ${PROJECT_SOURCE_DIR}/QuarvelTest/desktop/QuarvelTest.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT Programs)
endif()
# The quarvel tool's manual page and shell completions are installed by
# tools/CMakeLists.txt, in COMPONENT Programs.

# ---- the desktop entries -------------------------------------------------------------
# Written at install time, so that Exec names the program under the prefix given to
# `cmake --install --prefix`, then installed with file(INSTALL), which honours
# DESTDIR and records them for uninstall. Exec holds the path as one quoted argument
# by the desktop-entry rules, then with the string escapes; TryExec holds the plain
# path with only the string escapes.
set(QUARVEL_ENTRY_CODE [=[
    function(quarvel_install_entry fileName programPath body)
        set(quoted "${programPath}")
        string(REPLACE "\\" "\\\\" quoted "${quoted}")
        string(REPLACE "\"" "\\\"" quoted "${quoted}")
        string(REPLACE "`" "\\`" quoted "${quoted}")
        string(REPLACE "$" "\\$" quoted "${quoted}")
        set(quoted "\"${quoted}\"")
        string(REPLACE "%" "%%" quoted "${quoted}")
        string(REPLACE "\\" "\\\\" quoted "${quoted}")
        string(REPLACE "\\" "\\\\" plain "${programPath}")
        foreach(variable quoted plain)
            string(REPLACE "\t" "\\t" ${variable} "${${variable}}")
            string(REPLACE "\n" "\\n" ${variable} "${${variable}}")
        endforeach()
        set(staging "@PROJECT_BINARY_DIR@/install-entries")
        file(MAKE_DIRECTORY "${staging}")
        file(WRITE "${staging}/${fileName}" "[Desktop Entry]\n${body}Exec=${quoted}\nTryExec=${plain}\n")
        file(INSTALL "${staging}/${fileName}"
             DESTINATION "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/applications")
        set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
    endfunction()
]=])
string(CONFIGURE "${QUARVEL_ENTRY_CODE}" QUARVEL_ENTRY_CODE @ONLY)

if(TARGET tolvane)
    install(TARGETS tolvane RUNTIME DESTINATION ${QUARVEL_INSTALL_AGENTDIR} COMPONENT Programs)
    # The agent's entry is for the locator only: no menu shows it.
    install(CODE "${QUARVEL_ENTRY_CODE}
        quarvel_install_entry(quarvel-tolvane.desktop
            \"\${CMAKE_INSTALL_PREFIX}/${QUARVEL_INSTALL_AGENTDIR}/tolvane\"
            \"Type=Application\nName=Tolvane\nComment=Keeps the current user's login items for Quarvel\nNoDisplay=true\nTerminal=false\nX-Quarvel-Signature=tolv\n\")"
        COMPONENT Programs)
endif()
if(TARGET QuarvelTest)
    install(CODE "${QUARVEL_ENTRY_CODE}
        quarvel_install_entry(quarvel-test.desktop
            \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/QuarvelTest\"
            \"Type=Application\nName=QuarvelTest\nComment=Show, add and remove the applications that open at login\nIcon=quarvel-test\nCategories=Settings;DesktopSettings;\nKeywords=login;startup;autostart;session;\nStartupWMClass=QuarvelTest\nTerminal=false\n\")"
        COMPONENT Programs)
endif()

# ---- the directories an install makes --------------------------------------------------
# Run before anything is installed (the top-level CMakeLists.txt includes it first):
# every destination directory, and each parent up to the prefix and beyond, that
# does not exist yet is added to install_directories.txt, which earlier installs
# from this build may have started. Uninstalling removes those that it leaves empty,
# and nothing that was there before.
get_directory_property(QUARVEL_BASH_COMPLETION_DIR DIRECTORY ${PROJECT_SOURCE_DIR}/tools
    DEFINITION QUARVEL_BASH_COMPLETION_DIR)
set(QUARVEL_INSTALL_DIRECTORIES
    ${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_INCLUDEDIR}/quarvel/platform
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    ${QUARVEL_INSTALL_CMAKEDIR}
    ${QUARVEL_INSTALL_AGENTDIR}
    ${CMAKE_INSTALL_DATADIR}/applications
    ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    ${CMAKE_INSTALL_MANDIR}/man1
    ${QUARVEL_BASH_COMPLETION_DIR}
    ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
    ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
set(QUARVEL_RECORD_DIRECTORIES [=[
set(record "@PROJECT_BINARY_DIR@/install_directories.txt")
set(made "")
if(EXISTS "${record}")
    file(STRINGS "${record}" made)
endif()
foreach(relative IN ITEMS @QUARVEL_INSTALL_DIRECTORIES@)
    if(IS_ABSOLUTE "${relative}")
        set(directory "$ENV{DESTDIR}${relative}")
    else()
        set(directory "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${relative}")
    endif()
    while(NOT IS_DIRECTORY "${directory}" AND NOT EXISTS "${directory}")
        list(APPEND made "${directory}")
        get_filename_component(parent "${directory}" DIRECTORY)
        if(parent STREQUAL directory OR parent STREQUAL "")
            break()
        endif()
        set(directory "${parent}")
    endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(JOIN made "
" text)
file(WRITE "${record}" "${text}
")
]=])
string(CONFIGURE "${QUARVEL_RECORD_DIRECTORIES}" QUARVEL_RECORD_DIRECTORIES @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/cmake/InstallDirectories.cmake "${QUARVEL_RECORD_DIRECTORIES}")

# ---- uninstall -----------------------------------------------------------------------
# Removes what the manifest of the last install names, then the project's own
# directories when that left them empty, then every directory that an install
# from this build made (install_directories.txt) and that is empty now.
set(QUARVEL_UNINSTALL [=[
set(manifest "@PROJECT_BINARY_DIR@/install_manifest.txt")
if(NOT EXISTS "${manifest}")
    message(FATAL_ERROR "Nothing to uninstall: ${manifest} is missing (run the install first)")
endif()
file(STRINGS "${manifest}" files)
set(directories "")
foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
        message(STATUS "Removing: ${file}")
        file(REMOVE "${file}")
        if(IS_SYMLINK "${file}" OR EXISTS "${file}")
            message(FATAL_ERROR "Cannot remove ${file}")
        endif()
    endif()
    get_filename_component(directory "${file}" DIRECTORY)
    list(APPEND directories "${directory}")
endforeach()
list(REMOVE_DUPLICATES directories)
list(SORT directories)
list(REVERSE directories)  # inner directories first
foreach(directory IN LISTS directories)
    if(directory MATCHES "/(quarvel|Quarvel)(/platform)?$")
        file(GLOB left "${directory}/*")
        if(NOT left)
            file(REMOVE_RECURSE "${directory}")
        endif()
    endif()
endforeach()
set(record "@PROJECT_BINARY_DIR@/install_directories.txt")
if(EXISTS "${record}")
    file(STRINGS "${record}" made)
    list(SORT made)
    list(REVERSE made)  # inner directories first
    foreach(directory IN LISTS made)
        if(IS_DIRECTORY "${directory}" AND NOT IS_SYMLINK "${directory}")
            file(GLOB left LIST_DIRECTORIES true "${directory}/*")
            if(NOT left)
                message(STATUS "Removing: ${directory}/")
                file(REMOVE_RECURSE "${directory}")
            endif()
        endif()
    endforeach()
    file(REMOVE "${record}")
endif()
]=])
string(CONFIGURE "${QUARVEL_UNINSTALL}" QUARVEL_UNINSTALL @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/cmake/Uninstall.cmake "${QUARVEL_UNINSTALL}")
if(NOT TARGET uninstall)
    add_custom_target(uninstall
        COMMAND ${CMAKE_COMMAND} -P ${PROJECT_BINARY_DIR}/cmake/Uninstall.cmake
        COMMENT "Removing what the last install wrote")
endif()
