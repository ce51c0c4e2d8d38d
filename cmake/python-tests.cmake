# Tests written in Python, run by CTest with the system's interpreter:
# python3-pefile is a Debian package, which a Python of another origin on
# PATH would not see.
set(DUNMARRO_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Python 3 that sees Debian's python3-pefile")

# The kinds of Windows every Wine test runs on: a 32-bit prefix, and a
# 64-bit one where the tool runs under WOW64.
set(DUNMARRO_WINE_ARCHES win32 win64)

# Every Windows program of the tree, by target name, for the tests, make run,
# make bench and make screenshot to find in the build directory.
function(dunmarro_write_program_list)
  get_property(programs GLOBAL PROPERTY DUNMARRO_WINDOWS_PROGRAMS)
  set(lines "")
  foreach(program ${programs})
    string(APPEND lines "${program}\t$<TARGET_FILE:${program}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/programs.tsv CONTENT "${lines}")
endfunction()

# Every Python process of the suite (each test, each run of the release
# program) runs with -B and so writes
# no bytecode; the build writes it, once, beside the sources, and each of
# them reads it rather than compiling the modules it imports again: about
# 15 ms of CPU a process. Python checks each cached file against its
# source, so a source changed since the build is compiled afresh, as
# without the cache.
function(dunmarro_python_bytecode)
  set(dirs harness release scripts supervise tests)
  set(sources "")
  foreach(dir ${dirs})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.py)
    list(APPEND sources ${found})
  endforeach()
  set(stamp ${CMAKE_BINARY_DIR}/python-bytecode.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${DUNMARRO_PYTHON} -m compileall -q ${dirs}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Compiling the harness's, supervise's, the release program's and the tests' Python"
    VERBATIM)
  add_custom_target(python_bytecode ALL DEPENDS ${stamp})
endfunction()

# Each test runs under harness.turns (through harness/warm_run.py, below),
# which takes its turn and then runs
# it under supervise.contain: whatever the test starts, daemons included,
# ends with it, however it ends (CTest's kill at its limit included), and
# its TMPDIR, a directory of its own, goes with it.
set(DUNMARRO_TEST_ENVIRONMENT
  "DUNMARRO_BINARY_DIR=${CMAKE_BINARY_DIR}"
  "PYTHONPATH=${CMAKE_SOURCE_DIR}:${CMAKE_SOURCE_DIR}/tests"
  "DUNMARRO_WARM=${CMAKE_BINARY_DIR}/warm/socket")

# The suite's warm interpreter (harness/warm.py), before any Python test:
# it has imported what the tests import, and forks each one from there,
# for as long as the ctest that started it runs. CTest starts each test
# with harness/warm_run.py, which hands the test to it, or is the test's
# runner itself when there is none. The start never fails: without it the
# tests start as before.
execute_process(
  COMMAND ${DUNMARRO_PYTHON} -B -c "from harness import warm; print(warm.CTEST_TIMEOUT)"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE DUNMARRO_WARM_TIMEOUT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
add_test(NAME harness.warm.start
  COMMAND ${DUNMARRO_PYTHON} -B -m harness.warm start
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(harness.warm.start PROPERTIES
  TIMEOUT ${DUNMARRO_WARM_TIMEOUT}
  LABELS harness
  FIXTURES_SETUP harness.warm
  ENVIRONMENT "${DUNMARRO_TEST_ENVIRONMENT}")

# The base prefix of each kind, made once (wineboot) before any test that
# clones it; ctest adds it to any selection of tests that needs it. Its
# timeout is worked out from the limits it waits on, as every test's is.
execute_process(
  COMMAND ${DUNMARRO_PYTHON} -B -c "from harness import wine; print(wine.BASE_TIMEOUT)"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE DUNMARRO_BASE_TIMEOUT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
# Each test takes its turn among the suites that share this machine's CPUs
# first (harness/turns.py); wineboot, and a test labelled cpu, keeps a CPU
# busy throughout and takes a CPU's turn as well.
foreach(arch ${DUNMARRO_WINE_ARCHES})
  add_test(NAME ${arch}.wine.base
    COMMAND ${DUNMARRO_PYTHON} -B -m harness.turns --cpu harness.wine base ${arch}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${arch}.wine.base PROPERTIES
    TIMEOUT ${DUNMARRO_BASE_TIMEOUT}
    LABELS "wine;${arch}"
    FIXTURES_SETUP ${arch}.wine.base
    ENVIRONMENT "${DUNMARRO_TEST_ENVIRONMENT}")
endforeach()

function(_dunmarro_python_test test dir id labels cost timeout row fixtures)
  set(turn "")
  if("cpu" IN_LIST labels)
    set(turn --cpu)
  endif()
  # A test of the kernel's process events sees them only outside a PID
  # namespace: its runner is contain's subreaper.
  if("kernel_events" IN_LIST labels)
    list(APPEND turn --subreaper)
  endif()
  add_test(NAME ${test}
    COMMAND ${DUNMARRO_PYTHON} -B -S ${CMAKE_SOURCE_DIR}/harness/warm_run.py ${turn}
            house.unit -v ${id}
    WORKING_DIRECTORY ${dir})
  # A test that skipped every case (no root, one CPU only) says so as
  # CTest's Skipped, with its reasons, rather than Passed.
  set_tests_properties(${test} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT ${timeout}
    LABELS "${labels}"
    ENVIRONMENT "${DUNMARRO_TEST_ENVIRONMENT}")
  if(NOT cost EQUAL 0)
    set_property(TEST ${test} PROPERTY COST ${cost})
  endif()
  # One row of a table: the test goes through that row alone.
  if(NOT row STREQUAL "")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "DUNMARRO_ROW=${row}")
  endif()
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED harness.warm ${fixtures})
endfunction()

# dunmarro_discover_python_tests() makes every test method of the
# tests/*/test_*.py files a CTest test (see tests/house/discover.py for
# what a test module can tell CTest). Configure runs again whenever one of
# those files changes or a new one appears, so a new test is never left out
# of the run.
function(dunmarro_discover_python_tests)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*/test_*.py)
  file(GLOB harness CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/harness/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files} ${harness})
  set(dirs "")
  foreach(file ${files})
    get_filename_component(dir ${file} DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${CMAKE_SOURCE_DIR}:${CMAKE_SOURCE_DIR}/tests"
            "DUNMARRO_BINARY_DIR=${CMAKE_BINARY_DIR}"
            ${DUNMARRO_PYTHON} -B -m house.discover ${dirs}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE result
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the Python tests failed:\n${errors}")
  endif()
  string(REPLACE "\n" ";" listing "${listing}")
  foreach(line ${listing})
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 name)
    list(GET fields 1 dir)
    list(GET fields 2 id)
    list(GET fields 3 labels)
    list(GET fields 4 cost)
    list(GET fields 5 timeout)
    list(GET fields 6 on_wine)
    list(GET fields 7 row)
    list(GET fields 8 fixtures)
    string(REPLACE "," ";" labels "${labels}")
    string(REPLACE "," ";" fixtures "${fixtures}")
    if(on_wine)
      foreach(arch ${DUNMARRO_WINE_ARCHES})
        # Every test that runs under Wine is labelled wine, whatever its
        # module says.
        set(arch_labels ${labels} wine ${arch})
        list(REMOVE_DUPLICATES arch_labels)
        _dunmarro_python_test(${arch}.${name} ${dir} ${id} "${arch_labels}" ${cost}
          ${timeout} "${row}" "${fixtures};${arch}.wine.base")
        set_property(TEST ${arch}.${name} APPEND PROPERTY ENVIRONMENT "DUNMARRO_WINEARCH=${arch}")
      endforeach()
    else()
      _dunmarro_python_test(${name} ${dir} ${id} "${labels}" ${cost} ${timeout} "${row}"
        "${fixtures}")
    endif()
  endforeach()
endfunction()
