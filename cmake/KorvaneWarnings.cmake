# Warnings are errors in our own code; third-party headers come in as system headers.
function(korvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()

# A static library of our own with the usual settings.
function(korvane_library target)
  add_library(${target} STATIC ${ARGN})
  korvane_warnings(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# A GoogleTest executable registered with CTest, run from the build folder.
function(korvane_test target)
  add_executable(${target} ${ARGN})
  korvane_warnings(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    KORVANE_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}" KORVANE_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES LABELS unit
    ENVIRONMENT "KORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};KORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen")
endfunction()

# Like korvane_test, for tests that start real processes and services
# (labelled "integration"; they run under the sanitizers too).
function(korvane_integration_test target)
  korvane_test(${target} ${ARGN})
  set_tests_properties(${target} PROPERTIES LABELS integration)
endfunction()

# The resource tables of our executables.
include(${CMAKE_CURRENT_LIST_DIR}/KorvaneResources.cmake)

# Shared modules carried inside our executables.
include(${CMAKE_CURRENT_LIST_DIR}/KorvaneModules.cmake)
