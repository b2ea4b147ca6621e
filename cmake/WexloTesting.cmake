find_package(GTest REQUIRED)
include(GoogleTest)

# Every test program, so a tree can build just what its tests need.
if(NOT TARGET wexlo_tests)
  add_custom_target(wexlo_tests)
endif()

# wexlo_add_test(NAME SOURCES src... [LIBS lib...] [CONCURRENCY] [TIMEOUT seconds] [RESOURCE_LOCK name])
# CONCURRENCY marks suites that also run under ThreadSanitizer. RESOURCE_LOCK keeps the suite's
# tests from running alongside any other test holding the same lock (real-time scenarios).
function(wexlo_add_test name)
  cmake_parse_arguments(T "CONCURRENCY" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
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
  set(lock "")
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set(environment "")
  if(WEXLO_SANITIZE MATCHES "address")
    set(environment ENVIRONMENT "LSAN_OPTIONS=suppressions=${WEXLO_SOURCE_ROOT}/Tests/lsan.supp")
  endif()
  set(labels unit)
  if(T_CONCURRENCY)
    set(labels concurrency)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ${lock} ${environment})
endfunction()
