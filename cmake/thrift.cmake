# Turns interface definitions (generated/*.thrift) into C++ at build time.
# The output goes to <build>/generated and is never committed.
#
# orvex_thrift_library(<target> <file.thrift> [DEPS <other thrift targets>]
#                      [SOURCES <hand-written sources>])
#
# SOURCES are compiled into the same library, for definitions the generated
# code needs but does not provide (declared members, say).
#
# Output names follow the Thrift 0.17 compiler: X_types.{h,cpp} always,
# X_constants.{h,cpp} only for a file that declares constants, and one
# Service.{h,cpp} pair per service.

set(ORVEX_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(ORVEX_THRIFT_POSTGEN ${CMAKE_SOURCE_DIR}/cmake/thrift-postgen.py)
file(MAKE_DIRECTORY ${ORVEX_GEN_DIR})

function(orvex_thrift_library target thrift_file)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  get_filename_component(src ${thrift_file} ABSOLUTE)
  get_filename_component(stem ${thrift_file} NAME_WE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} text)

  set(outputs ${ORVEX_GEN_DIR}/${stem}_types.h ${ORVEX_GEN_DIR}/${stem}_types.cpp)
  if(text MATCHES "(^|\n)[ \t]*const[ \t]")
    list(APPEND outputs ${ORVEX_GEN_DIR}/${stem}_constants.h
                        ${ORVEX_GEN_DIR}/${stem}_constants.cpp)
  endif()
  string(REGEX MATCHALL "(^|\n)[ \t]*service[ \t]+[A-Za-z_][A-Za-z0-9_]*" services "${text}")
  set(service_postgen "")
  foreach(s ${services})
    string(REGEX REPLACE ".*service[ \t]+" "" name "${s}")
    list(APPEND outputs ${ORVEX_GEN_DIR}/${name}.h ${ORVEX_GEN_DIR}/${name}.cpp)
    # Service clients get the same post-generation step as the messages.
    list(APPEND service_postgen COMMAND ${Python3_EXECUTABLE} ${ORVEX_THRIFT_POSTGEN}
         ${ORVEX_GEN_DIR}/${name}.h ${ORVEX_GEN_DIR}/${name}.cpp)
  endforeach()

  # Included definitions are inputs too.
  set(inputs ${src})
  string(REGEX MATCHALL "include[ \t]+\"[^\"]+\"" includes "${text}")
  foreach(inc ${includes})
    string(REGEX REPLACE "include[ \t]+\"([^\"]+)\"" "\\1" inc_file "${inc}")
    list(APPEND inputs ${CMAKE_SOURCE_DIR}/generated/${inc_file})
  endforeach()

  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${THRIFT_COMPILER} --gen cpp:no_ostream_operators,moveable_types,no_skeleton
            -I ${CMAKE_SOURCE_DIR}/generated -out ${ORVEX_GEN_DIR} ${src}
    COMMAND ${Python3_EXECUTABLE} ${ORVEX_THRIFT_POSTGEN} ${ORVEX_GEN_DIR}/${stem}_types.h
            ${ORVEX_GEN_DIR}/${stem}_types.cpp ${src}
    ${service_postgen}
    DEPENDS ${inputs} ${ORVEX_THRIFT_POSTGEN}
    COMMENT "Generating C++ from ${stem}.thrift"
    VERBATIM)

  list(FILTER outputs INCLUDE REGEX "\\.cpp$")
  add_library(${target} STATIC ${outputs} ${ARG_SOURCES})
  # Generated code is not ours to fix: no warnings. Hand-written sources get
  # ours.
  set_source_files_properties(${outputs} PROPERTIES COMPILE_OPTIONS -w)
  if(ARG_SOURCES)
    set_source_files_properties(${ARG_SOURCES} PROPERTIES COMPILE_OPTIONS "${ORVEX_WARNINGS}")
  endif()
  # UndefinedBehaviorSanitizer's null and alignment checks on every member
  # access make the large generated files compile up to ten times slower.
  # Under the sanitizers generated code keeps AddressSanitizer only, at -O1.
  if(ORVEX_ASAN)
    target_compile_options(${target} PRIVATE -O1 -fno-sanitize=undefined)
  endif()
  target_include_directories(${target} PUBLIC ${ORVEX_GEN_DIR})
  target_link_libraries(${target} PUBLIC PkgConfig::THRIFT ${ARG_DEPS})
  # Generated libraries are project libraries too (the "gen_*" entry of the
  # library order).
  set_property(GLOBAL APPEND PROPERTY ORVEX_ALL_LIBRARIES ${target})
  orvex_check_links(${target})
endfunction()
