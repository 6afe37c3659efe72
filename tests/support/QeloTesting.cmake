# Test registration shared by every tests/<subsystem>/ folder.
#
#   qelo_add_test(<target> [TIMEOUT <seconds>])
#     A unit or server-fixture test: one ctest entry per GoogleTest case,
#     named <target>.<Suite>.<Case> (a parameterised case ends in its index or
#     generated name, never in the printed parameter). Default TIMEOUT 120.
#
#   qelo_add_sandbox_test(<target> [TIMEOUT <seconds>])
#     A whole-program test: every case runs as `qelo-sandbox <target> --gtest_filter=...`,
#     each in its own namespaces, so fixed ports and /tmp paths never clash
#     under ctest -j. Default TIMEOUT 600. Label "sandbox".
#
# Both only register; link the target with qelo_testsupport and GTest::gtest_main yourself.
#
#   QELO_INSTALL_DEFS
#     Compile definitions of a test that installs a home with scripts/install-home:
#     QELO_BIN_DIR (the built programs it installs) and QELO_INSTALL_HOME (the script).
#   QELO_STANDIN_DEFS
#     The same and QELO_STANDIN, the stand-in for programs a supervisor test must
#     not run (add_dependencies(<target> qelo-standin-wd) yourself).

include(GoogleTest)

set(QELO_INSTALL_DEFS
  QELO_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  QELO_INSTALL_HOME="${CMAKE_SOURCE_DIR}/scripts/install-home")
set(QELO_STANDIN_DEFS ${QELO_INSTALL_DEFS}
  QELO_STANDIN="$<TARGET_FILE:qelo-standin-wd>")

function(qelo_add_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

function(qelo_add_sandbox_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_dependencies(${target} qelo-sandbox)
  # GoogleTest's discovery runs the listing and every case through this launcher.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "$<TARGET_FILE:qelo-sandbox>")
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS sandbox)
endfunction()
