# Shared build rules for the project's own targets.

add_library(tw_warnings INTERFACE)
target_compile_options(tw_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror
  -Wno-missing-field-initializers)

# Everything the tests labelled "unit" run: the sanitizer build needs only this, not the whole tree.
add_custom_target(unit_tests)

# tw_library(NAME SOURCES... [DEPS ...])
function(tw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE tw_warnings)
  target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
endfunction()

# tw_test(NAME SOURCES... [DEPS ...] [LABELS ...]): a GoogleTest program registered with ctest.
function(tw_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tw_warnings)
  if(NOT A_LABELS)
    set(A_LABELS unit)
    # A unit test's own code is compiled without optimizing: it runs for seconds, while optimizing
    # it cost a tenth of the whole build. What it tests is built as everything else is.
    target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O0>)
    if(NOT TW_UNIT_TESTS)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300)
  if(A_LABELS STREQUAL "unit")
    add_dependencies(unit_tests ${name})
  endif()
endfunction()

# tw_core_library(NAME ...): a module of the shared library `core`.
function(tw_core_library name)
  tw_library(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TW_CORE_LIBS ${name})
endfunction()

# tw_fuzz(NAME SOURCES... DEPS... CORPUS dir): a fuzz target (LLVMFuzzerTestOneInput).
# Every build gets NAME_replay, which ctest runs over the checked-in corpus; with TW_FUZZ=ON and
# clang, NAME itself is built against libFuzzer for real fuzzing.
function(tw_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/core/base/fuzz_replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${A_DEPS} tw_warnings)
  if(TW_UNIT_TESTS)
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${A_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit TIMEOUT 300)
    add_dependencies(unit_tests ${name}_replay)
  else()
    set_target_properties(${name}_replay PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(TW_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
endfunction()
