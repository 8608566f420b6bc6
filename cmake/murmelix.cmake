# Shared compile settings for our own code (never applied to the inference libraries).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(murmelix_flags INTERFACE)
target_compile_options(murmelix_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wno-unused-parameter
  # several results are fixed to exact float values; fused multiply-add would change them
  -ffp-contract=off)
target_include_directories(murmelix_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)

if(MURMELIX_SANITIZE)
  target_compile_options(murmelix_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(murmelix_flags INTERFACE -fsanitize=address,undefined)
endif()

# murmelix_module(NAME SOURCES... [DEPS ...]) -> static library murmelix_NAME
function(murmelix_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(murmelix_${name} STATIC ${M_SOURCES})
  target_link_libraries(murmelix_${name} PUBLIC murmelix_flags ${M_DEPS})
endfunction()

# murmelix_test(NAME SOURCES... [DEPS ...] [ENV ...] [LABELS ...] [OWN_ENV])
# One gtest binary, registered with ctest; every test gets a fresh HOME from scripts/with-fresh-home.
# LABELS: unit (the default: no display, no microphone, done in a second or so), slow (no display
# or microphone either, but seconds each: the generated models, the stand-in service, waits for
# time-outs), x11 (the test environment's X server or session bus), microphone (the virtual
# microphone, one test at a time), e2e (the real program).
# OWN_ENV: the binary runs in a test environment of its own (scripts/testenv, inside the one ctest
# runs in) with a microphone of its own, so it runs beside the other microphone and e2e tests.
function(murmelix_test name)
  cmake_parse_arguments(T "OWN_ENV" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE murmelix_flags murmelix_testsupport GTest::gmock GTest::gtest_main ${T_DEPS})
  set(own)
  if(T_OWN_ENV)
    set(own OWN_ENV)
  endif()
  murmelix_test_run(${name} ${name} ${own} TIMEOUT "${T_TIMEOUT}" ENV ${T_ENV} LABELS ${T_LABELS})
endfunction()

# murmelix_test_run(NAME TARGET [TIMEOUT s] [ENV ...] [LABELS ...] [OWN_ENV]): a ctest entry NAME
# that runs the binary of murmelix_test TARGET, with the environment variables of ENV; one binary
# may run several times this way, each with its own variables.
# The inference libraries' OpenMP threads sleep while they wait instead of spinning: on a machine
# whose cores are all busy, spinning threads slowed every transcription and generation of the
# generated models down several times over.
set(MURMELIX_TEST_ENV "OMP_WAIT_POLICY=passive")
function(murmelix_test_run name target)
  cmake_parse_arguments(T "OWN_ENV" "TIMEOUT" "ENV;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(command ${CMAKE_SOURCE_DIR}/scripts/with-fresh-home $<TARGET_FILE:${target}>)
  if(T_OWN_ENV)
    set(command ${CMAKE_SOURCE_DIR}/scripts/testenv ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "MURMELIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};MURMELIX_BINARY_DIR=${CMAKE_BINARY_DIR};${MURMELIX_TEST_ENV};${T_ENV}"
    LABELS "${T_LABELS}")
  if(NOT T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS unit)
  endif()
  if(NOT T_OWN_ENV AND ("microphone" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS))
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK microphone)
  endif()
endfunction()

# The pinned inference libraries (one ggml shared by both), from scripts/setup's prefix,
# found once here so every folder can link murmelix_inference.
# whisper's package file insists on <prefix>/bin, which a library-only install lacks.
if(MURMELIX_DEPS_PREFIX AND NOT EXISTS "${MURMELIX_DEPS_PREFIX}/bin")
  file(MAKE_DIRECTORY "${MURMELIX_DEPS_PREFIX}/bin")
endif()
find_package(OpenMP REQUIRED)
find_package(ggml REQUIRED CONFIG GLOBAL)
find_package(llama REQUIRED CONFIG GLOBAL)
find_package(whisper REQUIRED CONFIG GLOBAL)
add_library(murmelix_inference INTERFACE)
target_link_libraries(murmelix_inference INTERFACE whisper llama ggml::ggml OpenMP::OpenMP_CXX)
