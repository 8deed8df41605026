# cmake -DDIR=<folder> -DMODE=prepare|check -P check_test_tmp.cmake
# prepare: the tests' temporary folder, empty. check: fails when anything is left in it.
if(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
elseif(MODE STREQUAL "check")
  file(GLOB left LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
  if(left)
    list(JOIN left "\n  " shown)
    message(FATAL_ERROR "tests left these behind in their temporary folder:\n  ${shown}")
  endif()
else()
  message(FATAL_ERROR "MODE must be prepare or check")
endif()
