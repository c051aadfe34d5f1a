# The embedded JVM: the pinned JDK, its JNI libraries, the Java build's tools
# and the test helper for programs that host a JVM.
#
# The JDK is pinned: the machine may carry others, and the daemons must run
# against the one the Java side is built for.
set(ORVEX_JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH
    "JDK whose JVM the processes host and whose javac builds the Java side")

find_path(ORVEX_JNI_INCLUDE_DIR jni.h PATHS ${ORVEX_JAVA_HOME}/include NO_DEFAULT_PATH REQUIRED)
find_library(ORVEX_LIBJVM jvm PATHS ${ORVEX_JAVA_HOME}/lib/server NO_DEFAULT_PATH REQUIRED)
find_library(ORVEX_LIBJSIG jsig PATHS ${ORVEX_JAVA_HOME}/lib/server NO_DEFAULT_PATH REQUIRED)
find_program(ORVEX_JAVAC javac PATHS ${ORVEX_JAVA_HOME}/bin NO_DEFAULT_PATH REQUIRED)

# Debian's Java libraries the Java side compiles and runs against.
find_file(ORVEX_THRIFT_JAR thrift.jar PATHS /usr/share/java NO_DEFAULT_PATH REQUIRED)
find_file(ORVEX_SLF4J_API_JAR slf4j-api.jar PATHS /usr/share/java NO_DEFAULT_PATH REQUIRED)
# The Thrift library logs through slf4j; tests bind it to nothing.
find_file(ORVEX_SLF4J_NOP_JAR slf4j-nop.jar PATHS /usr/share/java NO_DEFAULT_PATH REQUIRED)
# The planner's parser is generated at build time by Debian's ANTLR tool and
# runs on Debian's runtime of the same version (both 4.7.2 on Debian 12).
find_program(ORVEX_ANTLR4 antlr4 REQUIRED)
find_file(ORVEX_ANTLR4_RUNTIME_JAR antlr4-runtime.jar PATHS /usr/share/java NO_DEFAULT_PATH REQUIRED)

# JNI headers and libjvm (with its directory as run path). Linked by the HDFS
# client library, which creates the JVM.
add_library(orvex_jvm INTERFACE)
target_include_directories(orvex_jvm SYSTEM INTERFACE
  ${ORVEX_JNI_INCLUDE_DIR} ${ORVEX_JNI_INCLUDE_DIR}/linux)
target_link_libraries(orvex_jvm INTERFACE ${ORVEX_LIBJVM})

# For programs that host the JVM: the JVM's signal-chaining library, kept even
# though nothing refers to it, so that signal handlers installed after the
# JVM's (glog's, the sanitizers') chain to it instead of replacing it. List it
# first among a program's dependencies.
add_library(orvex_jvm_host INTERFACE)
target_link_libraries(orvex_jvm_host INTERFACE
  -Wl,--push-state,--no-as-needed ${ORVEX_LIBJSIG} -Wl,--pop-state orvex_jvm)

# Where the Java build (platform/java) puts its classes, and the class path
# of tests: those classes and the Java libraries they need.
set(ORVEX_JAVA_CLASSES_DIR ${CMAKE_BINARY_DIR}/platform/java/classes)
set(ORVEX_TEST_CLASSPATH
    "${ORVEX_JAVA_CLASSES_DIR}:${ORVEX_THRIFT_JAR}:${ORVEX_SLF4J_API_JAR}:${ORVEX_SLF4J_NOP_JAR}:${ORVEX_ANTLR4_RUNTIME_JAR}")

# The Hive UDF tests' jar (platform/java/test-udf, target orvex-test-udf-jar).
set(ORVEX_TEST_UDF_JAR ${CMAKE_BINARY_DIR}/platform/java/orvex-test-udfs.jar)
# The data-source tests' jar (platform/java/test-datasource, target
# orvex-test-data-source-jar).
set(ORVEX_TEST_DATA_SOURCE_JAR ${CMAKE_BINARY_DIR}/platform/java/orvex-test-datasource.jar)

# orvex_jni_test(<name> [OWN_JVM] SOURCES ... [DEPS ...]): a test binary that
# hosts a JVM. One JVM per process, created once for all its tests by the
# shared environment (platform/java/jvm-test-env.cc) with -Xcheck:jni, or,
# with OWN_JVM, by the test's own code; any JNI misuse the JVM reports fails
# the test. Not run under ThreadSanitizer.
function(orvex_jni_test name)
  cmake_parse_arguments(ARG "OWN_JVM" "" "SOURCES;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(NOT ARG_OWN_JVM)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/platform/java/jvm-test-env.cc)
  endif()
  orvex_test(${name} SOURCES ${sources} DEPS orvex_jvm_host ${ARG_DEPS} orvex_hdfs)
  target_compile_definitions(${name} PRIVATE ORVEX_TEST_CLASSPATH="${ORVEX_TEST_CLASSPATH}")
  add_dependencies(${name} orvex-java)
  # The JVM handles SIGSEGV itself (null checks, safepoints), so the address
  # sanitizer must leave that signal to it. The JVM keeps some of its own
  # allocations until exit without a reference LeakSanitizer can see.
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=1:abort_on_error=1;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/java/jvm-lsan.supp"
    FAIL_REGULAR_EXPRESSION "WARNING in native method;WARNING: JNI local refs")
endfunction()
