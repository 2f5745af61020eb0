# Registers a GoogleTest program with CTest as one test per suite, found by
# listing the program's tests when CTest runs (so a rebuilt program is listed
# again). Each suite is one process: a sanitizer build's program costs about
# half a second of CPU to start and to check for leaks at exit, more than most
# of its cases take, so a process per case spent most of the run starting
# programs. Suites still run in parallel, and a failure names its suite; the
# program's output, shown on failure, names the case.

set(ZEMBRIC_TEST_SUITES_LISTER ${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake)

# zembric_add_test_suites(<target> PREFIX <name> TIMEOUT <seconds per case>
#                         LABELS <label>... ENVIRONMENT <VAR=value>...)
function(zembric_add_test_suites target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(loader ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${loader} CONTENT "\
set(program [==[$<TARGET_FILE:${target}>]==])
set(listing [==[${listing}]==])
if(NOT EXISTS \"\${program}\")
  add_test([==[${ARG_PREFIX}.NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS \"\${listing}\" OR \"\${program}\" IS_NEWER_THAN \"\${listing}\")
  set(prefix [==[${ARG_PREFIX}]==])
  set(case_timeout [==[${ARG_TIMEOUT}]==])
  set(labels [==[${ARG_LABELS}]==])
  set(environment [==[${ARG_ENVIRONMENT}]==])
  set(working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  include([==[${ZEMBRIC_TEST_SUITES_LISTER}]==])
endif()
include(\"\${listing}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${loader})
endfunction()
