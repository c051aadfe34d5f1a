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

# orvex_use_tcmalloc(<target>): the program allocates through tcmalloc, as the
# daemons and the benchmarks must (the process memory tracker counts what
# tcmalloc reports, and speed figures must be those of the daemons'
# allocator). Nothing calls tcmalloc by name (its extension interface is
# found at run time), so the library is kept with --no-as-needed. Without
# effect where ORVEX_USE_TCMALLOC is off (sanitizer and fuzz builds): the
# program then keeps the C library's or the sanitizer's allocator.
function(orvex_use_tcmalloc target)
  if(ORVEX_USE_TCMALLOC)
    target_link_libraries(${target} PRIVATE
      -Wl,--push-state,--no-as-needed PkgConfig::TCMALLOC -Wl,--pop-state)
  endif()
endfunction()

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
# by the test suite; linked with tcmalloc like the daemons.
function(orvex_benchmark name)
  if(NOT ORVEX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  orvex_use_tcmalloc(${name})
endfunction()

# libFuzzer targets (clang only), with AddressSanitizer and
# UndefinedBehaviorSanitizer; scripts/fuzz configures such a build in its own
# folder and runs every target. Everything is instrumented for coverage; only
# the fuzz targets link libFuzzer's main. No enum check: the Thrift protocols
# cast every field-type byte from the wire to their TType enum before
# rejecting unknown ones. Warnings stay warnings: this build uses another
# compiler than the one the warning set is kept clean for.
option(ORVEX_FUZZ "Build the libFuzzer targets (clang, AddressSanitizer)" OFF)
if(ORVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVEX_FUZZ needs clang (scripts/fuzz sets it up)")
  endif()
  if(ORVEX_ASAN OR ORVEX_TSAN)
    message(FATAL_ERROR "ORVEX_FUZZ brings its own sanitizers")
  endif()
  set(ORVEX_USE_TCMALLOC OFF)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=enum
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  list(APPEND ORVEX_WARNINGS -Wno-error)
endif()

# orvex_fuzz_target(<name> SOURCES ... [DEPS ...] [DEFINITIONS ...]): a
# libFuzzer program, built only with ORVEX_FUZZ and listed with its path in
# <build>/fuzz-targets.txt, which scripts/fuzz runs. A target may write a
# starting corpus into the folder named by ORVEX_FUZZ_SEED_DIR.
function(orvex_fuzz_target name)
  if(NOT ORVEX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ORVEX_FUZZ_TARGETS ${name})
endfunction()

function(orvex_write_fuzz_targets)
  get_property(targets GLOBAL PROPERTY ORVEX_FUZZ_TARGETS)
  set(lines "")
  foreach(target ${targets})
    string(APPEND lines "${target} $<TARGET_FILE:${target}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${lines}")
endfunction()
if(ORVEX_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orvex_write_fuzz_targets)
endif()

# Timestamps keep nanoseconds, which changes the layout of Boost's time
# types: every translation unit must see the same setting (the cross-compiled
# IR module too, once it is built), or two layouts meet at run time.
add_compile_definitions(BOOST_DATE_TIME_POSIX_TIME_STD_CONFIG)
