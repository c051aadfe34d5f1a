# Build constants of the version text, fixed at configure time.
set(ORVEX_BUILD_VERSION "1.4.2-kmq5")
string(TOUPPER "${CMAKE_BUILD_TYPE}" ORVEX_BUILD_TYPE)
set(ORVEX_BUILD_TYPE " ${ORVEX_BUILD_TYPE}")
execute_process(COMMAND git rev-parse HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE ORVEX_BUILD_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT ORVEX_BUILD_HASH MATCHES "^[0-9a-f]+$")
  set(ORVEX_BUILD_HASH "0000000000000000000000000000000000000000")
endif()
# The time of the first configure of this commit: a later configure of the
# same commit keeps the header as it is (configure_file leaves an unchanged
# file alone), so nothing that includes it is rebuilt or relinked.
set(version_header ${CMAKE_BINARY_DIR}/common/version.h)
unset(ORVEX_BUILD_TIME)
if(EXISTS ${version_header})
  file(READ ${version_header} old_version_header)
  if(old_version_header MATCHES "#define ORVEX_BUILD_HASH \"${ORVEX_BUILD_HASH}\"" AND
     old_version_header MATCHES "#define ORVEX_BUILD_TIME \"([^\"]*)\"")
    set(ORVEX_BUILD_TIME "${CMAKE_MATCH_1}")
  endif()
endif()
if(NOT DEFINED ORVEX_BUILD_TIME)
  string(TIMESTAMP ORVEX_BUILD_TIME "%a, %d %b %Y %H:%M:%S UTC" UTC)
endif()
configure_file(${CMAKE_SOURCE_DIR}/common/version.h.in ${version_header} @ONLY)
