# Run by CPack once the packages' files are staged: Debian wants manual pages
# compressed, with gzip -9n (no name or time stamp, so the package is reproducible).
file(GLOB_RECURSE files "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS files)
    if(file MATCHES "/share/man/man[^/]+/[^/]+$" AND NOT file MATCHES "\\.gz$"
       AND NOT IS_SYMLINK "${file}")
        execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
