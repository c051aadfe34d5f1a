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
  # Sanitizer reports need only function names and line tables; full, plain
  # debug information made every statically linked test program over 100 MB.
  add_compile_options(-g1 -gz)
  add_link_options(-gz)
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

# orvex_library(<name> SOURCES ... [HEADERS ...] [DEPS ...]): one static
# library of the project, with all its sources and everything it links. The
# name must be in ORVEX_LIBRARY_ORDER (cmake/library-order.cmake), and every
# project library in DEPS must come before it there: links go downwards only.
# HEADERS names (relative to the source root) the header-only headers the
# library owns; a header beside one of its sources belongs to it anyway. Both
# feed the include check (scripts/check-layer-includes).
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  orvex_layer_index(${name} index)
  if(index LESS 0)
    message(FATAL_ERROR "orvex_library(${name}): ${name} is not in the declared library "
            "order; add it to ORVEX_LIBRARY_ORDER above every library it links")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set(files "")
  foreach(f ${ARG_SOURCES})
    get_filename_component(f ${f} ABSOLUTE)
    list(APPEND files ${f})
  endforeach()
  foreach(f ${ARG_HEADERS})
    list(APPEND files ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  set_property(TARGET ${name} PROPERTY ORVEX_LAYER_FILES ${files})
  set_property(GLOBAL APPEND PROPERTY ORVEX_ALL_LIBRARIES ${name})
  orvex_check_links(${name})
endfunction()

# The position of <name> in ORVEX_LIBRARY_ORDER, -1 when absent. An entry
# ending in "*" stands for every library whose name starts with the rest.
function(orvex_layer_index name out)
  set(i 0)
  foreach(entry ${ORVEX_LIBRARY_ORDER})
    if(entry MATCHES "^(.*)\\*$")
      string(LENGTH "${CMAKE_MATCH_1}" n)
      string(SUBSTRING "${name}" 0 ${n} prefix)
      if(prefix STREQUAL CMAKE_MATCH_1)
        set(${out} ${i} PARENT_SCOPE)
        return()
      endif()
    elseif(entry STREQUAL name)
      set(${out} ${i} PARENT_SCOPE)
      return()
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# Fails the configuration when library <name> links a project library that is
# declared after it. Within one entry (such as "gen_*") a library may link
# those defined before it. Run on every orvex_library call and, at the end of
# the configuration, again over every library, so links added later with
# target_link_libraries are held to the same rule.
function(orvex_check_links name)
  orvex_layer_index(${name} index)
  get_target_property(deps ${name} LINK_LIBRARIES)
  if(NOT deps)
    return()
  endif()
  foreach(dep ${deps})
    if(dep MATCHES "^\\$<" OR dep MATCHES "^-")
      continue()
    endif()
    orvex_layer_index(${dep} dep_index)
    if(dep_index GREATER index OR (dep_index EQUAL index AND NOT TARGET ${dep}))
      message(FATAL_ERROR "Library ${name} links ${dep}, which is declared after it in "
              "ORVEX_LIBRARY_ORDER: libraries link only those declared before them")
    endif()
  endforeach()
endfunction()

# End of the configuration: the check over every library, and two files for
# people and scripts: <build>/library-graph.txt (each project library in the
# declared order with the project libraries it links) and
# <build>/library-layers.txt (position, library and owned file, one a line),
# which the include check reads.
function(orvex_check_library_order)
  set(graph "")
  set(layers "")
  set(i 0)
  get_property(libraries GLOBAL PROPERTY ORVEX_ALL_LIBRARIES)
  foreach(entry ${ORVEX_LIBRARY_ORDER})
    foreach(lib ${libraries})
      orvex_layer_index(${lib} index)
      if(NOT index EQUAL i)
        continue()
      endif()
      orvex_check_links(${lib})
      get_target_property(deps ${lib} LINK_LIBRARIES)
      set(project_deps "")
      foreach(dep ${deps})
        orvex_layer_index("${dep}" dep_index)
        if(dep_index GREATER_EQUAL 0)
          list(APPEND project_deps ${dep})
        endif()
      endforeach()
      list(JOIN project_deps " " project_deps)
      string(APPEND graph "${i} ${lib}: ${project_deps}\n")
      get_target_property(files ${lib} ORVEX_LAYER_FILES)
      if(files)
        foreach(f ${files})
          string(APPEND layers "${i} ${lib} ${f}\n")
        endforeach()
      endif()
    endforeach()
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/library-graph.txt "${graph}")
  file(WRITE ${CMAKE_BINARY_DIR}/library-layers.txt "${layers}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orvex_check_library_order)

# orvex_test(<name> [TSAN] SOURCES ... [DEPS ...]): one GoogleTest binary, one
# CTest entry. Tests run from their own build folder. TSAN marks a test of
# concurrent code: it gets the CTest label "tsan" and joins the target
# "tsan-tests", which scripts/test-tsan builds and runs under ThreadSanitizer.
add_custom_target(tsan-tests)
# A user-function library built from SOURCES as a shared object by g++ and by
# clang-14, as <stem>-gcc.so and <stem>-clang.so in the current binary
# directory, without sanitizers (user libraries have none); OUT names the
# list of both files. FLAGS are added to the compilers' warnings.
function(orvex_user_function_libraries out stem)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;FLAGS" ${ARGN})
  find_program(GXX_PROGRAM g++ REQUIRED)
  find_program(CLANGXX_14_PROGRAM clang++-14 REQUIRED)
  set(libs "")
  foreach(compiler gcc clang)
    if(compiler STREQUAL "gcc")
      set(cxx ${GXX_PROGRAM})
    else()
      set(cxx ${CLANGXX_14_PROGRAM})
    endif()
    set(lib ${CMAKE_CURRENT_BINARY_DIR}/${stem}-${compiler}.so)
    add_custom_command(
      OUTPUT ${lib}
      COMMAND ${cxx} -std=c++17 -O2 -fPIC -shared -Wall -Werror ${ARG_FLAGS}
              -I${CMAKE_SOURCE_DIR} -o ${lib} ${ARG_SOURCES}
      DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
      COMMENT "Building ${stem} with ${compiler}")
    list(APPEND libs ${lib})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# ORVEX_BUILD_TESTS=OFF leaves the test binaries out of the default build (they
# can still be built by name): the optimised tree scripts/run builds for a
# cluster needs the daemons, tools and benchmarks, not a second copy of every
# test, which the sanitizer builds compile and run.
option(ORVEX_BUILD_TESTS "Build the unit test binaries by default" ON)
function(orvex_test name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;DEPS" ${ARGN})
  if(ORVEX_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        GTest::gmock orvex_test_port)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_TSAN)
    set_tests_properties(${name} PROPERTIES LABELS tsan)
    add_dependencies(tsan-tests ${name})
  endif()
endfunction()

# orvex_link_builtins(<program>): the program carries every built-in function
# and exports it, as every daemon must, so that plans can bind built-ins by
# symbol in it (exprs/builtins/*.tsv lists them). The program need not use
# expressions itself: the forced reference to Expr::InitBuiltinsDummy, which
# names one function of each family, keeps every family in the link.
function(orvex_link_builtins target)
  target_link_libraries(${target} PRIVATE orvex_rows)
  target_link_options(${target} PRIVATE -Wl,--undefined=_ZN5orvex4Expr17InitBuiltinsDummyEv)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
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
  # Benchmarks start daemons through the tests' fixtures, ports included.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark orvex_test_port)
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
