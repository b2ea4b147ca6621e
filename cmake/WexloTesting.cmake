find_package(GTest REQUIRED)
include(GoogleTest)

# Every test program, so a tree can build just what its tests need.
if(NOT TARGET wexlo_tests)
  add_custom_target(wexlo_tests)
endif()

# wexlo_add_test(NAME SOURCES src... [LIBS lib...] [CONCURRENCY] [PIPEWIRE] [TIMEOUT seconds]
#                [RESOURCE_LOCK name])
# CONCURRENCY marks suites that also run under ThreadSanitizer. PIPEWIRE suites run alone, one at a
# time, against the tree's private PipeWire session (the `pipewire` fixture of Tests/PipeWire).
# RESOURCE_LOCK keeps the suite's tests from running alongside any other test holding the same
# lock (real-time scenarios).
function(wexlo_add_test name)
  cmake_parse_arguments(T "CONCURRENCY;PIPEWIRE" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(WEXLO_CONCURRENCY_TESTS_ONLY AND NOT T_CONCURRENCY)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  add_dependencies(wexlo_tests ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main wexlo_warnings)
  target_compile_definitions(${name} PRIVATE WEXLO_SOURCE_ROOT="${WEXLO_SOURCE_ROOT}")
  set(labels unit)
  if(T_CONCURRENCY)
    set(labels concurrency)
  endif()
  set(extra)
  if(T_PIPEWIRE)
    set(labels pipewire)
    # Alone on the machine: their real-time audio must not compete with other tests for a core.
    set(extra FIXTURES_REQUIRED pipewire RUN_SERIAL TRUE
      ENVIRONMENT "WEXLO_PIPEWIRE_SESSION=${CMAKE_BINARY_DIR}/pipewire-session")
    if(NOT T_RESOURCE_LOCK)
      set(T_RESOURCE_LOCK pipewire)
    endif()
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND extra RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ${extra})
endfunction()

# wexlo_add_test_variant(NAME SUFFIX [CONCURRENCY] [TIMEOUT seconds] ENV var=value...)
# Runs the tests of program NAME once more under the given environment, named NAME.SUFFIX.<test>.
function(wexlo_add_test_variant name suffix)
  cmake_parse_arguments(T "CONCURRENCY" "TIMEOUT" "ENV" ${ARGN})
  if(NOT TARGET ${name})
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels unit)
  if(T_CONCURRENCY)
    set(labels concurrency)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}.${suffix}."
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()
