# Run by the orvex_www target: removes every file under WWW_DIR that is not
# in WWW_KEEP (a "|"-separated list of paths).
cmake_minimum_required(VERSION 3.22)
string(REPLACE "|" ";" keep "${WWW_KEEP}")
file(GLOB_RECURSE present LIST_DIRECTORIES false "${WWW_DIR}/*")
foreach(f ${present})
  if(NOT f IN_LIST keep)
    message(STATUS "Removing ${f}: no longer part of the www tree")
    file(REMOVE "${f}")
  endif()
endforeach()
