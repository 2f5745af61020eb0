# Compile time: the outside headers that nearly every object includes are
# parsed once per build, not once per object. Two precompiled headers, one
# for the libraries and programs and one with the test frameworks added;
# every other target reuses one of them, so their compile flags must stay the
# ones every target gets (the toolchain's and the global definitions).

set(zembric_pch_folder ${PROJECT_SOURCE_DIR}/cmake/precompiled)

if(NOT ZEMBRIC_PRECOMPILED_HEADERS)
  return()
endif()

add_library(zembric_pch OBJECT ${zembric_pch_folder}/empty.cpp)
target_link_libraries(zembric_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt
                                          Threads::Threads)
target_precompile_headers(zembric_pch PRIVATE ${zembric_pch_folder}/common.hpp)
# Without the build time stamped in, ccache can reuse what loads the header.
target_compile_options(zembric_pch PRIVATE -Xclang -fno-pch-timestamp)

if(ZEMBRIC_TESTS)
  add_library(zembric_pch_tests OBJECT ${zembric_pch_folder}/empty.cpp)
  target_link_libraries(zembric_pch_tests PRIVATE GTest::gmock GTest::gtest Boost::headers
                                                  nlohmann_json::nlohmann_json fmt::fmt
                                                  Threads::Threads)
  target_precompile_headers(zembric_pch_tests PRIVATE ${zembric_pch_folder}/tests.hpp)
  target_compile_options(zembric_pch_tests PRIVATE -Xclang -fno-pch-timestamp)
endif()

# Targets built with flags of their own cannot load the shared header: the
# fuzz programs (their own sanitizer) and the outside libraries compiled here.
set(zembric_pch_skipped zembric_pch zembric_pch_tests zembric_fmt zembric_tomlplusplus
                        zembric-supervisor)

function(zembric_reuse_precompiled_headers folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$"
       OR target IN_LIST zembric_pch_skipped OR target MATCHES "^fuzz_")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(source_dir MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)" AND TARGET zembric_pch_tests)
      target_precompile_headers(${target} REUSE_FROM zembric_pch_tests)
    else()
      target_precompile_headers(${target} REUSE_FROM zembric_pch)
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    zembric_reuse_precompiled_headers(${subfolder})
  endforeach()
endfunction()
