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
string(TIMESTAMP ORVEX_BUILD_TIME "%a, %d %b %Y %H:%M:%S UTC" UTC)
configure_file(${CMAKE_SOURCE_DIR}/common/version.h.in ${CMAKE_BINARY_DIR}/common/version.h @ONLY)
