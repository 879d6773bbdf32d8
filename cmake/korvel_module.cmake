# korvel_module(<name> <source folder> <level>...)
#
# Builds <source folder>/<name>.cpp once per level as korvel.<level>.<name>.
# The entry point comes from a small stub compiled for the baseline ISA, so a
# CPU without the level's instructions gets an ImportError instead of SIGILL.
# A module whose source does not exist yet is skipped.
#
# korvel_test_module(<name> <source folder> <level>) builds a test-only module
# into tests/_built/<level>, never into the package or the wheel.
#
# A module built only at x86_64_v4 is also built, test-only, at the highest
# lower level the building CPU runs (KORVEL_TEST_LEVEL), so that machines
# without AVX-512 still run its tests against the same source.

option(KORVEL_TEST_MODULES "Build the test-only modules into tests/_built" ON)
set(KORVEL_TEST_OUTPUT "${PROJECT_SOURCE_DIR}/tests/_built")

if(KORVEL_TEST_MODULES AND NOT DEFINED KORVEL_TEST_LEVEL)
  try_run(_run _compiled "${CMAKE_BINARY_DIR}/host_level" "${PROJECT_SOURCE_DIR}/cmake/host_level.cpp"
    RUN_OUTPUT_VARIABLE _level)
  string(STRIP "${_level}" _level)
  if(NOT _compiled OR NOT _run EQUAL 0 OR NOT _level MATCHES "^x86_64_v[23]$")
    set(_level x86_64_v2)
  endif()
  set(KORVEL_TEST_LEVEL "${_level}" CACHE STRING "Level of the test-only builds of v4-only modules")
endif()

# One target: <source> built for <level> as korvel.<level>.<name>, written to <outdir>.
function(_korvel_target target name src level outdir)
  string(REPLACE "x86_64_" "x86-64-" march "${level}")
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/stubs/${target}_entry.cpp")
  set(KORVEL_STUB_NAME "${name}")
  set(KORVEL_STUB_MARCH "${march}")
  set(KORVEL_STUB_QUALNAME "korvel.${level}.${name}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/entry_stub.cpp.in" "${stub}" @ONLY)

  Python_add_library(${target} MODULE WITH_SOABI "${src}" "${stub}")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${name}"
    LIBRARY_OUTPUT_DIRECTORY "${outdir}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE
    "${PROJECT_SOURCE_DIR}" "${KORVEL_NUMPY_INCLUDE}")
  target_compile_definitions(${target} PRIVATE
    KORVEL_MODULE_NAME="${name}" KORVEL_LEVEL="${level}"
    NPY_NO_DEPRECATED_API=NPY_1_7_API_VERSION)
  target_compile_options(${target} PRIVATE
    -O3 -ffp-contract=off -fno-fast-math -fno-semantic-interposition
    -Wall -Wextra -Wno-missing-field-initializers -Wno-cast-function-type)
  # The level's instructions only for the module itself, never for the stub.
  # (A source-file property would be shared by every level built from the
  # same source, so the level goes on the target and the stub, which is
  # unique per target, is put back to the baseline; the last -march wins.)
  target_compile_options(${target} PRIVATE "-march=${march}")
  set_source_files_properties("${stub}" TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "-march=x86-64")
  target_link_libraries(${target} PRIVATE OpenMP::OpenMP_CXX)
  # The module's frames unwind through the binding layer's personality
  # routine, which stops a thread that the exiting interpreter ends
  # (binding/exiting.hpp).
  target_link_options(${target} PRIVATE "LINKER:--wrap=__gxx_personality_v0")
  if(KORVEL_SANITIZE STREQUAL "thread")
    # -O1 after -O3 (the last wins): reports then name lines that exist.
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer -g -O1)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(KORVEL_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address -fno-omit-frame-pointer -g)
    target_link_options(${target} PRIVATE -fsanitize=address)
  endif()
endfunction()

# The test-only build of a v4-only module at KORVEL_TEST_LEVEL.
function(_korvel_lowered name src)
  if(KORVEL_TEST_MODULES)
    _korvel_target(${name}_lowered ${name} "${src}" ${KORVEL_TEST_LEVEL} "${KORVEL_TEST_OUTPUT}/${KORVEL_TEST_LEVEL}")
  endif()
endfunction()

function(korvel_module name srcdir)
  set(src "${PROJECT_SOURCE_DIR}/${srcdir}/${name}.cpp")
  if(NOT EXISTS "${src}")
    return()
  endif()
  foreach(level IN LISTS ARGN)
    set(target "${name}_${level}")
    if(KORVEL_INPLACE)
      _korvel_target(${target} ${name} "${src}" ${level} "${PROJECT_SOURCE_DIR}/src/korvel/${level}")
    else()
      # One folder per level: the levels' builds of a module share a file name.
      _korvel_target(${target} ${name} "${src}" ${level} "${CMAKE_BINARY_DIR}/${level}")
      install(TARGETS ${target} LIBRARY DESTINATION "korvel/${level}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES ARGN)
  if(ARGN STREQUAL "x86_64_v4")
    _korvel_lowered(${name} "${src}")
  endif()
endfunction()

function(korvel_test_module name srcdir level)
  if(NOT KORVEL_TEST_MODULES)
    return()
  endif()
  set(src "${PROJECT_SOURCE_DIR}/${srcdir}/${name}.cpp")
  _korvel_target(${name}_${level} ${name} "${src}" ${level} "${KORVEL_TEST_OUTPUT}/${level}")
  if(level STREQUAL "x86_64_v4")
    _korvel_lowered(${name} "${src}")
  endif()
endfunction()
