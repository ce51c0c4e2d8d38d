# Dunmarro.exe: a small, self-contained 32-bit console program that imports
# from KERNEL32.dll and msvcrt.dll only and builds to the same bytes every
# time.

# The tool's own code needs no exception tables and no RTTI.
set(DUNMARRO_WINDOWS_FLAGS
  -Os -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
target_compile_options(dunmarro_core PRIVATE ${DUNMARRO_WINDOWS_FLAGS})

# How every Windows program of this tree is compiled and linked: the tool,
# and the programs the tests and the benchmark set beside it.
function(dunmarro_windows_program target)
  set_property(GLOBAL APPEND PROPERTY DUNMARRO_WINDOWS_PROGRAMS ${target})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror ${DUNMARRO_WINDOWS_FLAGS}>)
  target_link_options(${target} PRIVATE
    -s
    -static-libgcc -static-libstdc++
    # No build time in the header, so two builds of the same source match.
    -Wl,--no-insert-timestamp
    # The image states no version of its own (the resources hold it) and
    # runs on Windows 4.0 and later.
    -Wl,--major-image-version,0,--minor-image-version,0
    -Wl,--major-os-version,4,--minor-os-version,0
    -Wl,--major-subsystem-version,4,--minor-subsystem-version,0
    -Wl,--subsystem,console
  )
endfunction()

add_executable(Dunmarro
  cleanup/main.cpp
  platform/win32_platform.cpp
  packaging/dunmarro.rc
)
target_link_libraries(Dunmarro PRIVATE dunmarro_core)
dunmarro_windows_program(Dunmarro)
# The resource compiler reads cleanup/version.h and finds the manifest
# beside the script.
target_include_directories(Dunmarro PRIVATE
  ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/packaging)
set_source_files_properties(packaging/dunmarro.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/Dunmarro.exe.manifest;${CMAKE_SOURCE_DIR}/cleanup/version.h")
