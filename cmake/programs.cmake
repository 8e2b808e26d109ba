# The programs' version (from project()) for their --version.
foreach(program qelutil qelmsg qelscript qellib)
  target_compile_definitions(${program} PRIVATE QEL_VERSION="${PROJECT_VERSION}")
endforeach()
if(TARGET qelutil_tests)
  target_compile_definitions(qelutil_tests PRIVATE QEL_VERSION="${PROJECT_VERSION}")
endif()
