# Tests written in Python, run by CTest with the system's interpreter:
# python3-pefile is a Debian package, which a Python of another origin on
# PATH would not see.
set(DUNMARRO_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Python 3 that sees Debian's python3-pefile")

# The kinds of Windows every Wine test runs on: a 32-bit prefix, and a
# 64-bit one where the tool runs under WOW64.
set(DUNMARRO_WINE_ARCHES win32 win64)

# dunmarro_python_test(NAME DIR TARGET... [LABELS l...] [TIMEOUT s])
# runs `python3 -m unittest -v TARGET...` in DIR, with the built executable
# and the shared Wine harness at hand.
function(dunmarro_python_test name dir)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND ${DUNMARRO_PYTHON} -B -m unittest -v ${ARG_UNPARSED_ARGUMENTS}
    WORKING_DIRECTORY ${dir})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "DUNMARRO_EXE=$<TARGET_FILE:Dunmarro>;DUNMARRO_WINE_PREFIXES=${CMAKE_BINARY_DIR}/wine;DUNMARRO_SOURCE_DIR=${CMAKE_SOURCE_DIR};DUNMARRO_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/wine")
endfunction()

# The base prefix of each kind, made once (wineboot) before any test that
# clones it; ctest adds it to any selection of tests that needs it.
foreach(arch ${DUNMARRO_WINE_ARCHES})
  add_test(NAME ${arch}.wine.base
    COMMAND ${DUNMARRO_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/wine/harness.py base ${arch})
  set_tests_properties(${arch}.wine.base PROPERTIES
    TIMEOUT 600
    LABELS "wine;${arch}"
    FIXTURES_SETUP wine.base.${arch}
    ENVIRONMENT "DUNMARRO_WINE_PREFIXES=${CMAKE_BINARY_DIR}/wine")
endforeach()

# dunmarro_wine_test(NAME DIR TARGET... [LABELS l...] [TIMEOUT s] [ENVIRONMENT e...])
# is a dunmarro_python_test once per kind of Windows, as ARCH.NAME, in a
# clone of that kind's base prefix.
function(dunmarro_wine_test name dir)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  foreach(arch ${DUNMARRO_WINE_ARCHES})
    dunmarro_python_test(${arch}.${name} ${dir} ${ARG_UNPARSED_ARGUMENTS}
      LABELS ${ARG_LABELS} ${arch} ${timeout})
    set_property(TEST ${arch}.${name} APPEND PROPERTY ENVIRONMENT
      "DUNMARRO_WINEARCH=${arch}" ${ARG_ENVIRONMENT})
    set_property(TEST ${arch}.${name} PROPERTY FIXTURES_REQUIRED wine.base.${arch})
  endforeach()
endfunction()
