# One static library per folder under src/, and one test program per folder
# under tests/. Sources are picked up by glob so a new file needs no edit here.

function(zembric_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(zembric_${name} STATIC ${sources})
    target_include_directories(zembric_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zembric_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zembric_${name} INTERFACE)
    target_include_directories(zembric_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zembric_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Tests of one folder; every test is registered with CTest by name so the run
# is parallel and a failure names its case.
function(zembric_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE zembric_${name} zembric_test_support ${ARG_DEPS}
                                             GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    ZEMBRIC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZEMBRIC_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${name}/data")
  # Listing a sanitizer build's tests takes seconds on a busy machine: the
  # default limit of 5 s would fail every test of the program.
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       NO_PRETTY_VALUES PROPERTIES LABELS ${name} TIMEOUT 120
                       ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
endfunction()
