# murmel_module(<name> [SOURCES files...] [EXCLUDE files...] [SUBDIRS folders...] [DEPS targets...]
#               [TEST_DEPS targets...])
#
# Makes the static library murmel_<name> from the .cpp files of the calling folder and
# of the SUBDIRS named (or the SOURCES given), and the test program murmel_<name>_tests
# from their *_test.cpp files. New files are picked up without editing the CMakeLists.
function(murmel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;EXCLUDE;SUBDIRS;DEPS;TEST_DEPS" ${ARGN})
  set(lib murmel_${name})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(dir ${M_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  endforeach()
  if(M_SOURCES)
    set(srcs ${M_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${globs})
    list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench|/main)\\.cpp$")
    foreach(x ${M_EXCLUDE})
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
    endforeach()
  endif()
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${M_DEPS} fmt::fmt Threads::Threads)
    target_precompile_headers(${lib} PRIVATE
      <nlohmann/json.hpp> <fmt/format.h>
      <algorithm> <atomic> <chrono> <expected> <filesystem> <functional> <map> <memory>
      <mutex> <optional> <string> <thread> <vector>)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${M_DEPS} fmt::fmt Threads::Threads)
  endif()
  if(MURMEL_BUILD_TESTS AND NOT M_SOURCES)
    file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
    if(tests)
      murmel_test_program(${lib}_tests SOURCES ${tests} DEPS ${lib} ${M_TEST_DEPS})
    endif()
  endif()
endfunction()

# murmel_test_program(<target> SOURCES files... DEPS targets... [PCH_FROM target])
#
# PCH_FROM reuses another test program's precompiled headers; it must be built with the
# same flags and definitions (the same DEPS).
function(murmel_test_program target)
  cmake_parse_arguments(T "" "PCH_FROM" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} murmel_testkit GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    MURMEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MURMEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Test files share the same heavy headers; parsing them once per program instead of
  # once per file takes about a third off the test build. Libraries do the same above.
  if(T_PCH_FROM)
    target_precompile_headers(${target} REUSE_FROM ${T_PCH_FROM})
  else()
    target_precompile_headers(${target} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
      <algorithm> <atomic> <chrono> <cmath> <filesystem> <fstream> <functional> <map>
      <memory> <mutex> <optional> <set> <string> <thread> <vector>)
  endif()
  # Test programs run the engine in their own process, beside as many others as the
  # machine has cores: its threads sleep while they wait, as the program's do, instead of
  # spinning on cores the other tests need (a second of decoding became a minute).
  # The voice detector's runtime keeps its usage reporter off from the start, as the
  # program has it, so no test's loader sets it while other threads run.
  # What a test leaves in the user's folders (the program's data root, the web view's
  # storage, the sound and desktop clients' settings) lands in the build's own instead,
  # where no later program of the user's finds it.
  # Both are read as the libraries load, before main: the test programs start under
  # env(1) with them. (Discovered tests take one ENVIRONMENT entry only: the rest of the
  # list is read as further properties.)
  set(test_home "${CMAKE_BINARY_DIR}/test-home")
  set(env OMP_WAIT_POLICY=passive ORT_DISABLE_TELEMETRY=1 XDG_DATA_HOME=${test_home}/data
      XDG_CONFIG_HOME=${test_home}/config XDG_CACHE_HOME=${test_home}/cache XDG_STATE_HOME=${test_home}/state)
  # The calendar client library leaks from a worker thread of its own. System libraries
  # carry no frame pointers, so the quick unwinder stops in GLib's allocator and the
  # leak checker cannot tell those allocations from ours; the programs that talk to the
  # calendar service (and the program they start) take full allocation stacks instead.
  if(MURMEL_SANITIZE AND target IN_LIST MURMEL_FULL_STACK_TESTS)
    list(APPEND env ASAN_OPTIONS=fast_unwind_on_malloc=0)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${env}")
  # The sanitizers slow a decode about tenfold: the real-speech tests need the room.
  set(props TIMEOUT 600)
  if(MURMEL_SANITIZE)
    set(props TIMEOUT 3600)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# murmel_beside_program(<target> FILES files... [WHAT text])
#
# Copies each file beside the program at build time, readable by everyone (0644) whatever
# the source's own mode, as an installed program's files are, and makes the program
# depend on the copies. Answers the files that were there in <target>_PRESENT; a missing
# one is left out with a warning naming WHAT it is.
function(murmel_beside_program target)
  cmake_parse_arguments(B "" "WHAT" "FILES" ${ARGN})
  set(present "")
  set(copies "")
  foreach(file ${B_FILES})
    if(EXISTS "${file}")
      get_filename_component(name "${file}" NAME)
      set(copy ${CMAKE_BINARY_DIR}/app/${name})
      add_custom_command(OUTPUT ${copy}
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${file} -DDESTINATION=${copy} -P ${CMAKE_SOURCE_DIR}/cmake/copy_readable.cmake
        DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/copy_readable.cmake
        COMMENT "Installing ${name} beside the program")
      list(APPEND present ${file})
      list(APPEND copies ${copy})
    else()
      message(WARNING "${B_WHAT} ${file} is missing (run scripts/deps.sh): the program is built without it")
    endif()
  endforeach()
  add_custom_target(${target} DEPENDS ${copies})
  if(TARGET murmel)
    add_dependencies(murmel ${target})
  endif()
  set(${target}_PRESENT ${present} PARENT_SCOPE)
endfunction()
