# Compiles every .java file under SOURCE_DIRS into CLASSES_DIR (emptied
# first, so no class of a removed source survives) with one javac run, then
# touches STAMP.
set(sources "")
foreach(dir ${SOURCE_DIRS})
  file(GLOB_RECURSE found ${dir}/*.java)
  list(APPEND sources ${found})
endforeach()
list(SORT sources)

file(REMOVE_RECURSE ${CLASSES_DIR})
file(MAKE_DIRECTORY ${CLASSES_DIR})
get_filename_component(work_dir ${STAMP} DIRECTORY)
set(list_file ${work_dir}/java-sources.txt)
string(REPLACE ";" "\n" lines "${sources}")
file(WRITE ${list_file} "${lines}\n")

execute_process(
  COMMAND ${JAVAC} --release 17 -encoding UTF-8 -Werror -Xlint:all,-path,-serial,-rawtypes,-unchecked
          -cp ${CLASSPATH} -d ${CLASSES_DIR} @${list_file}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "javac failed")
endif()
# RESOURCES: "source=path inside CLASSES_DIR" pairs copied in after javac.
foreach(pair ${RESOURCES})
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  get_filename_component(to_dir ${CLASSES_DIR}/${to} DIRECTORY)
  file(MAKE_DIRECTORY ${to_dir})
  file(COPY_FILE ${from} ${CLASSES_DIR}/${to})
endforeach()
file(TOUCH ${STAMP})
