# The temp folder the tests run with:
#   cmake -DDIR=folder -DSTEP=prepare -P TestTempFolder.cmake   makes it, empty
#   cmake -DDIR=folder -DSTEP=check -P TestTempFolder.cmake     fails, naming each
#                                                               entry, unless it is empty
if(STEP STREQUAL "prepare")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
elseif(STEP STREQUAL "check")
  file(GLOB left LIST_DIRECTORIES true RELATIVE ${DIR} ${DIR}/* ${DIR}/.*)
  if(left)
    list(JOIN left "\n  " names)
    message(FATAL_ERROR "left behind in ${DIR} by the tests:\n  ${names}")
  endif()
else()
  message(FATAL_ERROR "STEP is prepare or check")
endif()
