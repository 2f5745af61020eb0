# Run by CTest (see test_suites.cmake): lists a GoogleTest program's tests and
# writes one add_test per suite into `listing`. A suite passes when its
# program exits 0: a skipped case counts as passed, since no output pattern
# could tell a suite whose cases were all skipped from one whose case failed. Inputs: program, listing,
# prefix, case_timeout, labels, environment, working_directory.

execute_process(COMMAND "${program}" --gtest_list_tests
                WORKING_DIRECTORY "${working_directory}"
                OUTPUT_VARIABLE output RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${program} failed (${status}):\n${output}")
endif()

# A suite's line is its name and a dot, a case's line is indented; either may
# end in a comment naming a type or parameter.
string(REPLACE ";" "," output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND suites "${suite}")
      set(cases_${suite} 0)
    endif()
  elseif(line MATCHES "^  [^ ]" AND DEFINED cases_${suite} AND NOT line MATCHES "^  DISABLED_")
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

set(text "")
foreach(suite IN LISTS suites)
  if(cases_${suite} EQUAL 0)
    continue()
  endif()
  # A hang is caught per case as before, whatever the size of the suite.
  math(EXPR timeout "${case_timeout} * ${cases_${suite}}")
  string(APPEND text "add_test([==[${prefix}.${suite}]==] [==[${program}]==] "
                     "[==[--gtest_filter=${suite}.*]==])\n"
                     "set_tests_properties([==[${prefix}.${suite}]==] PROPERTIES "
                     "WORKING_DIRECTORY [==[${working_directory}]==] TIMEOUT ${timeout} "
                     "LABELS [==[${labels}]==] ENVIRONMENT [==[${environment}]==])\n")
endforeach()
file(WRITE "${listing}" "${text}")
