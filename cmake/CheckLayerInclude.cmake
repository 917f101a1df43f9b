# Compiles a file that includes one header with the include path of one
# module's library, and checks the outcome:
#   cmake -DCOMPILER=<c++> -DFLAGS_FILE=<response file> -DHEADER=<module/header.h>
#         -DEXPECT=<compiles|refused> -DWORK_DIR=<dir> -P CheckLayerInclude.cmake
# "refused" passes only when the compiler stops because it cannot find that
# very header (a failure for any other reason is reported as one).
foreach(var COMPILER FLAGS_FILE HEADER EXPECT WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckLayerInclude.cmake: ${var} is not set")
  endif()
endforeach()

string(MAKE_C_IDENTIFIER "${HEADER}" name)
set(source "${WORK_DIR}/${name}.cpp")
file(WRITE "${source}" "#include \"${HEADER}\"\n")
execute_process(
  COMMAND "${COMPILER}" -std=c++20 -fsyntax-only "@${FLAGS_FILE}" "${source}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

string(REPLACE "." "\\." header_pattern "${HEADER}")
if(EXPECT STREQUAL "compiles")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "#include \"${HEADER}\" should compile here, but:\n${output}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(result EQUAL 0)
    message(FATAL_ERROR "#include \"${HEADER}\" compiled, but this module may not use that header's module")
  endif()
  if(NOT output MATCHES "${header_pattern}'?:? ?(No such file or directory|file not found)")
    message(FATAL_ERROR "#include \"${HEADER}\" failed, but not for want of the header:\n${output}")
  endif()
else()
  message(FATAL_ERROR "CheckLayerInclude.cmake: EXPECT must be compiles or refused, not ${EXPECT}")
endif()
