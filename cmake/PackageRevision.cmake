# Read by cpack (CPACK_PROJECT_CONFIG_FILE) when it makes the packages: each
# package's description ends with the version and the source revision the
# build recorded (cmake/WriteRevision.cmake), so `dpkg -s` and `apt show` say
# which build is installed, as `orbika version` does.
set(orbika_revision "")
if(EXISTS "${CPACK_ORBIKA_REVISION_FILE}")
  file(STRINGS "${CPACK_ORBIKA_REVISION_FILE}" orbika_revision LIMIT_COUNT 1)
endif()
if(orbika_revision)
  set(orbika_build_line "Version ${CPACK_PACKAGE_VERSION}, built from commit ${orbika_revision}.")
else()
  set(orbika_build_line "Version ${CPACK_PACKAGE_VERSION}, built from a source tree of unknown commit.")
endif()
foreach(component ORBIKA ORBIKA-EMULATOR)
  if(DEFINED CPACK_COMPONENT_${component}_DESCRIPTION
     AND NOT CPACK_COMPONENT_${component}_DESCRIPTION MATCHES "\nVersion ")
    # CPack indents every line after the summary itself and turns "." into
    # " .": the lines go to it bare, and without a final line feed (which it
    # would keep as an empty line, ending the control file's paragraph).
    set(description "${CPACK_COMPONENT_${component}_DESCRIPTION}")
    string(REGEX REPLACE "\n+$" "" description "${description}")
    string(REPLACE "\n " "\n" description "${description}")
    string(APPEND description "\n.\n${orbika_build_line}")
    set(CPACK_COMPONENT_${component}_DESCRIPTION "${description}")
  endif()
endforeach()
