# Read by cpack (CPACK_PROJECT_CONFIG_FILE) when it makes the packages: each
# package's description ends with the version and the source revision the
# build recorded (cmake/WriteRevision.cmake), so `dpkg -s` and `apt show` say
# which build is installed, as `orbika version` does.
set(orbika_revision "")
if(EXISTS "${CPACK_ORBIKA_REVISION_FILE}")
  file(STRINGS "${CPACK_ORBIKA_REVISION_FILE}" orbika_revision LIMIT_COUNT 1)
endif()
if(orbika_revision)
  set(orbika_build_line " Version ${CPACK_PACKAGE_VERSION}, built from commit ${orbika_revision}.")
else()
  set(orbika_build_line " Version ${CPACK_PACKAGE_VERSION}, built from a source tree of unknown commit.")
endif()
foreach(component ORBIKA ORBIKA-EMULATOR)
  if(DEFINED CPACK_COMPONENT_${component}_DESCRIPTION
     AND NOT CPACK_COMPONENT_${component}_DESCRIPTION MATCHES "\n Version ")
    # No final line feed: it would end the control file's paragraph there.
    string(APPEND CPACK_COMPONENT_${component}_DESCRIPTION "\n .\n${orbika_build_line}")
  endif()
endforeach()
