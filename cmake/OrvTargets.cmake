# orv_add_library(NAME DEPS...): one static library from every .cpp of the calling folder.
function(orv_add_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# Every test runs with its temporary folder inside the build tree; the check that ends the suite
# (tests/CMakeLists.txt) fails when a test left anything there.
set(ORV_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
set(ORV_TEST_TMP_PROPERTIES ENVIRONMENT "TMPDIR=${ORV_TEST_TMPDIR}" FIXTURES_REQUIRED orv_test_tmp)

# orv_add_test_dir(NAME DEPS...): one GoogleTest program from every .cpp of the calling folder.
# Its tests carry the label NAME, so that one area can be run alone (ctest -L, scripts/tsan.sh).
function(orv_add_test_dir name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest orv_test_main)
  target_compile_definitions(${name} PRIVATE ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES ${ORV_TEST_TMP_PROPERTIES} LABELS ${name})
endfunction()
