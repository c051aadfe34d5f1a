# Target helpers: every library, test and benchmark of the project goes
# through these, so warnings and sanitizers are set in one place.

set(ORVEX_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

set(ORVEX_SANITIZER_FLAGS "")
if(ORVEX_ASAN)
  set(ORVEX_SANITIZER_FLAGS -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(ORVEX_TSAN)
  set(ORVEX_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(ORVEX_SANITIZER_FLAGS)
  add_compile_options(${ORVEX_SANITIZER_FLAGS})
  add_link_options(${ORVEX_SANITIZER_FLAGS})
endif()

# tcmalloc replaces the allocator of the executables, but it cannot be
# combined with a sanitizer's own allocator.
if(ORVEX_ASAN OR ORVEX_TSAN)
  set(ORVEX_USE_TCMALLOC OFF)
else()
  set(ORVEX_USE_TCMALLOC ON)
endif()

# Generated headers (thrift output, version.h) live under the build tree and
# are included as "generated/X_types.h", "common/version.h".
include_directories(${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})

# orvex_library(<name> SOURCES ... [DEPS ...])
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvex_test(<name> [TSAN] SOURCES ... [DEPS ...]): one GoogleTest binary, one
# CTest entry. Tests run from their own build folder. TSAN marks a test of
# concurrent code: it gets the CTest label "tsan" and joins the target
# "tsan-tests", which scripts/test-tsan builds and runs under ThreadSanitizer.
add_custom_target(tsan-tests)
function(orvex_test name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_TSAN)
    set_tests_properties(${name} PROPERTIES LABELS tsan)
    add_dependencies(tsan-tests ${name})
  endif()
endfunction()

# orvex_benchmark(<name> SOURCES ... [DEPS ...]): built by default, never run
# by the test suite.
function(orvex_benchmark name)
  if(NOT ORVEX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# libFuzzer targets (clang only), with AddressSanitizer and
# UndefinedBehaviorSanitizer; scripts/fuzz configures such a build in its own
# folder. Everything is instrumented for coverage; only the fuzz targets link
# libFuzzer's main. No enum check: the Thrift protocols cast every field-type
# byte from the wire to their TType enum before rejecting unknown ones.
option(ORVEX_FUZZ "Build the libFuzzer targets (clang, AddressSanitizer)" OFF)
if(ORVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=enum
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
