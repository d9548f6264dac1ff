# Builds one target of a configured tree and checks the outcome, for the module
# boundary probes: cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=ok|refused
# -DHEADER=... -P check_build.cmake. "refused" passes only when the build failed
# because HEADER could not be found, not for any other reason.
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(EXPECT STREQUAL "ok")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TARGET} should build, but failed:\n${out}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${TARGET} built, but ${HEADER} should be out of its reach")
  endif()
  string(FIND "${out}" "${HEADER}: No such file or directory" at)
  if(at EQUAL -1)
    string(FIND "${out}" "'${HEADER}' file not found" at)
  endif()
  if(at EQUAL -1)
    message(FATAL_ERROR "${TARGET} failed for another reason than ${HEADER}:\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be ok or refused")
endif()
