# The tests and benchmarks include cpp-httplib only through
# tests/support/httplib.hpp, which refuses to compile without the macros of
# the library's pkg-config flags: a file that includes <httplib.h> itself
# could be compiled without them and give its program two layouts of the
# same classes (one frees what the other made).
#
# The configuration checks every C++ file under tests/ and bench/
# (tlw_check_httplib_includes); the build runs this file as a script
# (cmake -DSOURCE_DIR=<dir> -DSTAMP=<file> -P) whenever one of them changes,
# so an include added after the last configuration fails the build too.

# The C++ files under tests/ and bench/ of <source dir>; a file added later
# makes the build configure again.
function(tlw_httplib_checked_files out source_dir)
  set(watch)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(watch CONFIGURE_DEPENDS)
  endif()
  file(GLOB_RECURSE found ${watch}
    ${source_dir}/tests/*.cpp ${source_dir}/tests/*.hpp ${source_dir}/tests/*.h
    ${source_dir}/bench/*.cpp ${source_dir}/bench/*.hpp ${source_dir}/bench/*.h)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Fails, naming the files, when any of them includes <httplib.h> directly.
function(tlw_check_httplib_includes source_dir)
  tlw_httplib_checked_files(files ${source_dir})
  list(REMOVE_ITEM files ${source_dir}/tests/support/httplib.hpp)
  set(offenders)
  foreach(file ${files})
    file(STRINGS ${file} found REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]httplib\\.h[>\"]")
    if(found)
      file(RELATIVE_PATH shown ${source_dir} ${file})
      list(APPEND offenders "  ${shown}")
    endif()
  endforeach()
  if(offenders)
    list(JOIN offenders "\n" listed)
    message(FATAL_ERROR
      "These files include <httplib.h> directly:\n${listed}\n"
      "Include \"tests/support/httplib.hpp\" instead: it checks that the file is compiled "
      "with cpp-httplib's macros (CPPHTTPLIB_OPENSSL_SUPPORT, CPPHTTPLIB_ZLIB_SUPPORT, "
      "CPPHTTPLIB_BROTLI_SUPPORT), without which the file sees other layouts of the "
      "library's classes than the library and the rest of its program.")
  endif()
endfunction()

# The check at configuration, and the target <name> that repeats it in the
# build whenever a checked file changed: targets that compile such files
# depend on it.
function(tlw_httplib_includes_target name)
  tlw_check_httplib_includes(${PROJECT_SOURCE_DIR})
  tlw_httplib_checked_files(files ${PROJECT_SOURCE_DIR})
  set(script ${PROJECT_SOURCE_DIR}/cmake/httplib_includes.cmake)
  set(stamp ${PROJECT_BINARY_DIR}/httplib_includes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Checking that tests and benchmarks include cpp-httplib through its wrapper"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${stamp})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  tlw_check_httplib_includes(${SOURCE_DIR})
  file(TOUCH ${STAMP})
endif()
