# Tests written in Python, run by CTest with the system's interpreter:
# python3-pefile is a Debian package, which a Python of another origin on
# PATH would not see.
set(DUNMARRO_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Python 3 that sees Debian's python3-pefile")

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
