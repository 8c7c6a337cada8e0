# moxel_gui_free_tests(TARGET [arguments of gtest_discover_tests]): the tests of a program that
# needs no window. They are discovered as gtest_discover_tests does and carry the ctest label
# "tsan"; the program joins the target tsan_tests and the list tsan_programs.txt in the build
# folder, from which scripts/test builds and runs the ThreadSanitizer set (moxel_write_tsan_set).
function(moxel_gui_free_tests target)
  set(args ${ARGN})
  if(NOT "PROPERTIES" IN_LIST args)
    list(APPEND args PROPERTIES)
  endif()
  # PROPERTIES is the last keyword of every call, so the label lands among the properties.
  list(APPEND args LABELS tsan)
  gtest_discover_tests(${target} ${args})
  set_property(GLOBAL APPEND PROPERTY MOXEL_TSAN_PROGRAMS ${target})
endfunction()

# After every folder: the target that builds the set and the list of its programs, one per line.
function(moxel_write_tsan_set file)
  get_property(programs GLOBAL PROPERTY MOXEL_TSAN_PROGRAMS)
  add_custom_target(tsan_tests)
  set(text "")
  foreach(p ${programs})
    add_dependencies(tsan_tests ${p})
    string(APPEND text "$<TARGET_FILE:${p}>\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
endfunction()
