# Configures the version header the way the build does, again and again in
# WORK_DIR: a second configure of the same commit must leave the header
# untouched (same text, same modification time), so an unchanged tree
# rebuilds nothing; another commit gets a new header.
#   cmake -DORVEX_SOURCE_DIR=<tree> -DWORK_DIR=<dir> -P run.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(CMAKE_BUILD_TYPE RelWithDebInfo)
set(CMAKE_BINARY_DIR ${WORK_DIR}/build)
set(header ${CMAKE_BINARY_DIR}/common/version.h)

macro(configure_version source_dir)
  set(CMAKE_SOURCE_DIR ${source_dir})
  include(${ORVEX_SOURCE_DIR}/cmake/version.cmake)
endmacro()

configure_version(${ORVEX_SOURCE_DIR})
file(READ ${header} first)
file(TIMESTAMP ${header} first_mtime "%s")
if(NOT first MATCHES "#define ORVEX_BUILD_TIME \"[A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9]+ [0-9:]+ UTC\"")
  message(FATAL_ERROR "no build time in the header:\n${first}")
endif()

# Past the next second, so a rewritten time would differ.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.2)
configure_version(${ORVEX_SOURCE_DIR})
file(READ ${header} second)
file(TIMESTAMP ${header} second_mtime "%s")
if(NOT first STREQUAL second)
  message(FATAL_ERROR "a second configure of the same commit changed the header:\n${first}\n---\n${second}")
endif()
if(NOT first_mtime STREQUAL second_mtime)
  message(FATAL_ERROR "a second configure of the same commit rewrote the header")
endif()

# A tree git cannot name stands for another commit: its header is new.
file(MAKE_DIRECTORY ${WORK_DIR}/other/common)
file(COPY ${ORVEX_SOURCE_DIR}/common/version.h.in DESTINATION ${WORK_DIR}/other/common)
set(ENV{GIT_DIR} ${WORK_DIR}/no-repository)
configure_version(${WORK_DIR}/other)
unset(ENV{GIT_DIR})
file(READ ${header} third)
if(third STREQUAL first)
  message(FATAL_ERROR "another commit kept the old header:\n${third}")
endif()
if(NOT third MATCHES "ORVEX_BUILD_HASH \"0000000000000000000000000000000000000000\"")
  message(FATAL_ERROR "the tree outside git has a revision:\n${third}")
endif()
string(REGEX MATCH "ORVEX_BUILD_TIME \"[^\"]*\"" first_time "${first}")
string(REGEX MATCH "ORVEX_BUILD_TIME \"[^\"]*\"" third_time "${third}")
if(first_time STREQUAL third_time)
  message(FATAL_ERROR "another commit kept the old build time: ${third_time}")
endif()
message(STATUS "version header stable across configures of one commit")
