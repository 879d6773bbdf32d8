# korvel_module(<name> <source folder> <level>...)
#
# Builds <source folder>/<name>.cpp once per level as korvel.<level>.<name>.
# The entry point comes from a small stub compiled for the baseline ISA, so a
# CPU without the level's instructions gets an ImportError instead of SIGILL.
# A module whose source does not exist yet is skipped.
function(korvel_module name srcdir)
  set(src "${PROJECT_SOURCE_DIR}/${srcdir}/${name}.cpp")
  if(NOT EXISTS "${src}")
    return()
  endif()
  foreach(level IN LISTS ARGN)
    string(REPLACE "x86_64_" "x86-64-" march "${level}")
    set(target "${name}_${level}")
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/stubs/${target}_entry.cpp")
    set(KORVEL_STUB_NAME "${name}")
    set(KORVEL_STUB_MARCH "${march}")
    set(KORVEL_STUB_QUALNAME "korvel.${level}.${name}")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/entry_stub.cpp.in" "${stub}" @ONLY)

    Python_add_library(${target} MODULE WITH_SOABI "${src}" "${stub}")
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME "${name}"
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
    if(KORVEL_SANITIZE)
      target_compile_options(${target} PRIVATE -fsanitize=address -fno-omit-frame-pointer -g)
      target_link_options(${target} PRIVATE -fsanitize=address)
    endif()
    if(KORVEL_INPLACE)
      set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/src/korvel/${level}")
    else()
      # One folder per level: the levels' builds of a module share a file name.
      set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${level}")
      install(TARGETS ${target} LIBRARY DESTINATION "korvel/${level}")
    endif()
  endforeach()
endfunction()
