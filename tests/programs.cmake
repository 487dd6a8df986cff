# The suite's test programs: one per *_test.cpp in each of these folders,
# named <folder>_<file>. Both the Wine builds (tests/CMakeLists.txt) and the
# native sanitizer builds (tests/native) take the list from here.
set(QMHOST_TEST_DIRS host hid stacks support version)

# The test sources of one folder.
function(qmhost_test_sources dir out)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${dir}/*_test.cpp)
  set(${out} ${tests} PARENT_SCOPE)
endfunction()
