# The Wine test harness. Every test runs Windows programs through
# ${QVN_WINE_RUN}, which points them at a Wine prefix owned by this build
# folder. A CTest fixture creates the prefix (HOME set to a folder of the run
# before the first boot, Windows 10), keeps one wineserver running for the
# whole run with an Xvfb display, and stops both at the end.
#
# Two prefixes exist: "main" has an X display (so Wine can reach Vulkan
# through lavapipe) and "nodisplay" has none.

find_program(QVN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QVN_PYTHON)
  find_program(QVN_PYTHON python3 REQUIRED)
endif()

set(QVN_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
set(QVN_WINE_HARNESS ${CMAKE_SOURCE_DIR}/tests/harness/wine-prefix.sh)
foreach(prefix main nodisplay)
  set(QVN_WINE_RUN_${prefix} ${CMAKE_BINARY_DIR}/harness/run-${prefix})
  file(WRITE ${QVN_WINE_RUN_${prefix}}.in
    "#!/bin/sh\nexec \"${QVN_WINE_HARNESS}\" run \"${QVN_WINE_ROOT}/${prefix}\" \"$@\"\n")
  file(COPY_FILE ${QVN_WINE_RUN_${prefix}}.in ${QVN_WINE_RUN_${prefix}} ONLY_IF_DIFFERENT)
  file(CHMOD ${QVN_WINE_RUN_${prefix}} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(QVN_WINE_RUN ${QVN_WINE_RUN_main})

# Executables added after this run under the main prefix by default.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QVN_WINE_RUN})

foreach(prefix main nodisplay)
  add_test(NAME wine.${prefix}.setup COMMAND ${QVN_WINE_HARNESS} setup ${QVN_WINE_ROOT}/${prefix} ${prefix})
  add_test(NAME wine.${prefix}.cleanup COMMAND ${QVN_WINE_HARNESS} cleanup ${QVN_WINE_ROOT}/${prefix})
  set_tests_properties(wine.${prefix}.setup PROPERTIES FIXTURES_SETUP wine_${prefix})
  set_tests_properties(wine.${prefix}.cleanup PROPERTIES FIXTURES_CLEANUP wine_${prefix})
endforeach()

# qvn_wine_test(NAME <name> COMMAND <args...> [PREFIX main|nodisplay] [LABELS ...] [ENVIRONMENT ...])
# A test that needs the given prefix. A target name as the first COMMAND word
# runs that Windows program under Wine; other commands (Python drivers) get
# QVN_WINE_RUN in their environment.
function(qvn_wine_test)
  cmake_parse_arguments(T "" "NAME;PREFIX;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_PREFIX)
    set(T_PREFIX main)
  endif()
  list(GET T_COMMAND 0 first)
  if(TARGET ${first})
    list(REMOVE_AT T_COMMAND 0)
    set(T_COMMAND ${QVN_WINE_RUN_${T_PREFIX}} $<TARGET_FILE:${first}> ${T_COMMAND})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES
    FIXTURES_REQUIRED wine_${T_PREFIX}
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "QVN_WINE_RUN=${QVN_WINE_RUN_${T_PREFIX}};QVN_WINRUN=$<TARGET_FILE:qvn-winrun>;QVN_PYTHON=${QVN_PYTHON};${T_ENVIRONMENT}")
endfunction()

# The PREFIX and TIMEOUT a wrapper was given, as arguments for qvn_wine_test.
macro(_qvn_forward_test_options out)
  set(${out})
  foreach(k PREFIX TIMEOUT)
    if(T_${k})
      list(APPEND ${out} ${k} ${T_${k}})
    endif()
  endforeach()
endmacro()

# qvn_python_test(NAME <name> SCRIPT <file.py> [ARGS ...] [PREFIX ...] ...)
# An end-to-end test written in Python that drives Windows programs through
# the harness (tests/harness/qvntest.py).
function(qvn_python_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;PREFIX;TIMEOUT" "ARGS;LABELS;ENVIRONMENT" ${ARGN})
  _qvn_forward_test_options(extra)
  qvn_wine_test(NAME ${T_NAME} COMMAND ${QVN_PYTHON} ${T_SCRIPT} ${T_ARGS} ${extra}
    LABELS ${T_LABELS}
    ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/harness;PYTHONDONTWRITEBYTECODE=1;${T_ENVIRONMENT}")
endfunction()

# GoogleTest, cross-built from Debian's sources.
set(QVN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(EXISTS ${QVN_GTEST_SOURCE}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QVN_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# qvn_gtest(<target> SOURCES ... LIBS ... [PREFIX ...] [WORKING_DIRECTORY dir])
# One GoogleTest program, run as one CTest test under Wine.
function(qvn_gtest target)
  cmake_parse_arguments(T "" "PREFIX;WORKING_DIRECTORY;TIMEOUT" "SOURCES;LIBS;ARGS;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  _qvn_forward_test_options(extra)
  qvn_wine_test(NAME ${target} COMMAND ${target} ${T_ARGS} ${extra} ENVIRONMENT "${T_ENVIRONMENT}")
  # A crash under Wine can reach CTest as exit status 0: a GoogleTest program
  # passes only on its own closing line, and never with a failed case.
  set_tests_properties(${target} PROPERTIES
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\]" FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  if(T_WORKING_DIRECTORY)
    set_tests_properties(${target} PROPERTIES WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  endif()
endfunction()

# winrun.exe: reports exact Windows exit codes to the Python drivers.
add_executable(qvn-winrun ${CMAKE_SOURCE_DIR}/tests/harness/winrun.cpp)
target_link_libraries(qvn-winrun PRIVATE shell32)
set(QVN_WINRUN $<TARGET_FILE:qvn-winrun>)
add_executable(qvn-exitwith ${CMAKE_SOURCE_DIR}/tests/harness/exitwith.cpp)
qvn_python_test(NAME harness.selftest SCRIPT ${CMAKE_SOURCE_DIR}/tests/harness/selftest.py
  ENVIRONMENT "QVN_EXITWITH=$<TARGET_FILE:qvn-exitwith>")
