# Makes the test programs' temporary folders (cmake -P). Nothing is removed:
# another ctest run in the same build tree may be using them.
foreach(d ${DIRS})
  file(MAKE_DIRECTORY ${d})
endforeach()
