# The debug web server's document root lies under the installation root
# (ORVEX_HOME): the build lays out its www/ tree in the build directory,
# which is the installation root when running from the build. Bootstrap 3
# comes from the system's libjs-bootstrap, copied unchanged, with the files
# under www/ in the source tree added; where one of ours has the name of a
# Bootstrap file (bootstrap.min.css, the sheet the page frame links) ours
# takes its place.
set(ORVEX_BOOTSTRAP_DIR /usr/share/javascript/bootstrap CACHE PATH
    "Bootstrap 3 as installed by Debian's libjs-bootstrap")
if(NOT EXISTS ${ORVEX_BOOTSTRAP_DIR}/css/bootstrap.css)
  message(FATAL_ERROR "No Bootstrap under ${ORVEX_BOOTSTRAP_DIR}: install libjs-bootstrap "
                      "(scripts/setup) or set ORVEX_BOOTSTRAP_DIR")
endif()

set(www_out ${CMAKE_BINARY_DIR}/www)
# A rebuild picks up a changed libjs-bootstrap; files it adds need a re-run
# of cmake.
file(GLOB system_files RELATIVE ${ORVEX_BOOTSTRAP_DIR} CONFIGURE_DEPENDS
     ${ORVEX_BOOTSTRAP_DIR}/css/* ${ORVEX_BOOTSTRAP_DIR}/fonts/* ${ORVEX_BOOTSTRAP_DIR}/js/*)
file(GLOB_RECURSE own_files RELATIVE ${CMAKE_SOURCE_DIR}/www CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/www/*)
foreach(f ${own_files})
  if(f MATCHES "^bootstrap/(.*)$")
    list(REMOVE_ITEM system_files ${CMAKE_MATCH_1})
  endif()
endforeach()

set(www_outputs)
# Copies, not links: the fonts are symbolic links into another package, and
# the served tree should not depend on the engine following links.
foreach(f ${system_files})
  add_custom_command(OUTPUT ${www_out}/bootstrap/${f}
    COMMAND ${CMAKE_COMMAND} -E copy ${ORVEX_BOOTSTRAP_DIR}/${f} ${www_out}/bootstrap/${f}
    DEPENDS ${ORVEX_BOOTSTRAP_DIR}/${f} VERBATIM)
  list(APPEND www_outputs ${www_out}/bootstrap/${f})
endforeach()
foreach(f ${own_files})
  add_custom_command(OUTPUT ${www_out}/${f}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/www/${f} ${www_out}/${f}
    DEPENDS ${CMAKE_SOURCE_DIR}/www/${f} VERBATIM)
  list(APPEND www_outputs ${www_out}/${f})
endforeach()
# Files no longer in either source (a sheet removed from www/) are removed
# from the tree too, so an incremental build serves what a fresh one would.
string(REPLACE ";" "|" www_keep "${www_outputs}")
add_custom_target(orvex_www ALL
  COMMAND ${CMAKE_COMMAND} -DWWW_DIR=${www_out} "-DWWW_KEEP=${www_keep}"
          -P ${CMAKE_SOURCE_DIR}/cmake/www-prune.cmake
  DEPENDS ${www_outputs} VERBATIM)
