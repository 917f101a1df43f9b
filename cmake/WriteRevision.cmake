# Run at build time: writes the revision source only when the revision changed,
# so an unchanged tree does not relink; and the revision alone, for the
# packages (cmake/PackageRevision.cmake), beside it as build_revision.txt.
#   -DSOURCE_DIR=<tree> -DOUTPUT=<file.cpp> [-DCOMMIT=<hex id>]
# The revision is git's when SOURCE_DIR is the top of a git work tree (not a
# folder inside some other repository), else COMMIT, else none.
set(revision "")
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE rc)
if(rc EQUAL 0)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${SOURCE_DIR}" source)
endif()
if(rc EQUAL 0 AND top STREQUAL source)
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" rev-parse --short=10 HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(revision "")
  endif()
elseif(NOT "${COMMIT}" STREQUAL "")
  string(TOLOWER "${COMMIT}" commit)
  if(NOT commit MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "ORBIKA_COMMIT must be a commit id in hex digits, not \"${COMMIT}\"")
  endif()
  string(SUBSTRING "${commit}" 0 10 revision)
endif()
set(content "// Generated at build time.\n#include \"util/build_info.h\"\nnamespace orbika::util {\nconst char* const kBuildRevision = \"${revision}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(CONFIGURE OUTPUT "${folder}/build_revision.txt" CONTENT "${revision}\n")
