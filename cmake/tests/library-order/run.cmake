# Configures the two-library fixture beside this file in each mode and checks
# the outcome: links downwards configure; a link upwards, in the library's
# own call or added later, and a library missing from the declared order
# fail with the check's message.
#
#   cmake -DORVEX_SOURCE_DIR=<source root> -DWORK_DIR=<scratch dir> -P run.cmake
set(fixture ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK_DIR})

function(configure_fixture mode expect_ok expect_text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${WORK_DIR} -G Ninja
            -DORVEX_SOURCE_DIR=${ORVEX_SOURCE_DIR} -DFIXTURE_MODE=${mode}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
  if(expect_ok AND NOT result EQUAL 0)
    message(FATAL_ERROR "mode ${mode}: configuration failed:\n${out}\n${err}")
  endif()
  if(NOT expect_ok AND result EQUAL 0)
    message(FATAL_ERROR "mode ${mode}: configuration succeeded; expected a refusal")
  endif()
  if(NOT text MATCHES "${expect_text}")
    message(FATAL_ERROR "mode ${mode}: no '${expect_text}' in:\n${out}\n${err}")
  endif()
  message(STATUS "mode ${mode}: as expected")
endfunction()

configure_fixture(downwards TRUE "Generating done")
configure_fixture(upwards FALSE
  "Library fixture_low links fixture_high, which is declared after it in ORVEX_LIBRARY_ORDER")
configure_fixture(upwards-later FALSE
  "Library fixture_low links fixture_high, which is declared after it in ORVEX_LIBRARY_ORDER")
configure_fixture(undeclared FALSE
  "orvex_library\\(fixture_other\\): fixture_other is not in the declared library order")
# And the accepted graph still builds.
configure_fixture(downwards TRUE "Generating done")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} RESULT_VARIABLE result
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the downwards fixture does not build:\n${out}\n${err}")
endif()
