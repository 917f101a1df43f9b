# Run at build time: writes the revision source only when the revision changed,
# so an unchanged tree does not relink.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=10 HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(revision "")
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
