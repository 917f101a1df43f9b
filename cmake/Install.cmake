# What `cmake --install` puts where, and the Debian packages CPack builds from
# it. Two components, each its own package: orbika (the program, its gRPC
# module, the shell completion scripts, the Markdown command reference and the
# manual pages) and
# orbika-emulator (tests/fakes/CMakeLists.txt: the local platform emulator and
# its helper scripts), never one inside the other.
include(GNUInstallDirs)

install(TARGETS orbika RUNTIME DESTINATION bin COMPONENT orbika)

# The completion scripts, the command reference and the manual pages come from the built program
# itself (cmake/GenerateShellFiles.cmake), so they always match its commands.
set(ORBIKA_SHELL_FILES_DIR "${PROJECT_BINARY_DIR}/shell-files")
set(orbika_doc_stamp "${ORBIKA_SHELL_FILES_DIR}/doc.stamp")
set(orbika_completions
  "${ORBIKA_SHELL_FILES_DIR}/completions/orbika.bash"
  "${ORBIKA_SHELL_FILES_DIR}/completions/_orbika"
  "${ORBIKA_SHELL_FILES_DIR}/completions/orbika.fish")
add_custom_command(
  OUTPUT ${orbika_completions} "${orbika_doc_stamp}"
  COMMAND "${CMAKE_COMMAND}" "-DORBIKA=$<TARGET_FILE:orbika>" "-DOUT_DIR=${ORBIKA_SHELL_FILES_DIR}"
          -P "${PROJECT_SOURCE_DIR}/cmake/GenerateShellFiles.cmake"
  DEPENDS orbika "${PROJECT_SOURCE_DIR}/cmake/GenerateShellFiles.cmake"
  COMMENT "Generating the completion scripts, the command reference and the manual pages"
  VERBATIM)
add_custom_target(orbika-shell-files ALL DEPENDS ${orbika_completions} "${orbika_doc_stamp}")

# Where Debian's shells look for completions of installed programs.
install(FILES "${ORBIKA_SHELL_FILES_DIR}/completions/orbika.bash"
  DESTINATION share/bash-completion/completions RENAME orbika COMPONENT orbika)
# zsh reads vendor-completions below /usr (the packages) but site-functions
# below /usr/local: the folder follows the prefix at install time (CPack
# installs into a staging copy whose path ends in the prefix /usr).
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr$\")
    set(orbika_zsh_dir share/zsh/vendor-completions)
  else()
    set(orbika_zsh_dir share/zsh/site-functions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${orbika_zsh_dir}\" TYPE FILE
    FILES \"${ORBIKA_SHELL_FILES_DIR}/completions/_orbika\")
" COMPONENT orbika)
install(FILES "${ORBIKA_SHELL_FILES_DIR}/completions/orbika.fish"
  DESTINATION share/fish/vendor_completions.d COMPONENT orbika)
install(DIRECTORY "${ORBIKA_SHELL_FILES_DIR}/doc/" DESTINATION share/doc/orbika COMPONENT orbika
  FILES_MATCHING PATTERN "*.md")
install(DIRECTORY "${ORBIKA_SHELL_FILES_DIR}/man/" DESTINATION share/man/man1 COMPONENT orbika
  FILES_MATCHING PATTERN "*.1.gz")
# What lintian reports and is as meant, with the reasons (cmake/lintian/).
install(FILES cmake/lintian/orbika DESTINATION share/lintian/overrides COMPONENT orbika)
if(TARGET orbika-emulator)
  install(FILES cmake/lintian/orbika-emulator DESTINATION share/lintian/overrides COMPONENT orbika-emulator)
endif()

# libcurl is opened at run time (net/curl_api.h), so dpkg-shlibdeps, which
# reads what the executables link, cannot see it. Its dependency is found the
# way dpkg-shlibdeps finds one: the package that holds the library file, and
# that package's shlibs entry for the library's soname.
function(orbika_runtime_library_dependency out soname)
  set(${out} "" PARENT_SCOPE)
  find_program(ORBIKA_DPKG_QUERY dpkg-query)
  if(NOT ORBIKA_DPKG_QUERY)
    return()
  endif()
  find_file(library_file "${soname}" PATHS /lib /usr/lib PATH_SUFFIXES "${CMAKE_LIBRARY_ARCHITECTURE}" NO_DEFAULT_PATH
    NO_CACHE)
  if(NOT library_file)
    return()
  endif()
  file(REAL_PATH "${library_file}" real_file)
  execute_process(COMMAND "${ORBIKA_DPKG_QUERY}" -S "${real_file}"
    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    return()
  endif()
  string(REGEX REPLACE ":.*" "" package "${owner}")
  # "libcurl.so.4" is entry "libcurl 4" of the shlibs file.
  string(REGEX MATCH "^(.+)\\.so\\.(.+)$" _ "${soname}")
  set(entry "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  set(dependency "${package}")
  execute_process(COMMAND "${ORBIKA_DPKG_QUERY}" --control-show "${package}" shlibs
    OUTPUT_VARIABLE shlibs RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    string(REGEX MATCH "(^|\n)${entry} ([^\n]+)" _ "${shlibs}")
    if(CMAKE_MATCH_2)
      set(dependency "${CMAKE_MATCH_2}")
    endif()
  endif()
  set(${out} "${dependency}" PARENT_SCOPE)
endfunction()

set(CPACK_PACKAGE_NAME orbika)
set(CPACK_PACKAGE_VENDOR "orbika")
set(CPACK_PACKAGE_CONTACT "${ORBIKA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY orbika)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Packaged programs carry no symbol tables (the build tree keeps them).
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL orbika)
if(TARGET orbika-emulator)
  list(APPEND CPACK_COMPONENTS_ALL orbika-emulator)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orbika.cloud")
# The version and commit go into the descriptions when cpack runs, from what
# the build recorded then.
set(CPACK_ORBIKA_REVISION_FILE "${PROJECT_BINARY_DIR}/src/util/build_revision.txt")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageRevision.cmake")

set(CPACK_DEBIAN_ORBIKA_PACKAGE_NAME orbika)
set(CPACK_DEBIAN_ORBIKA_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_ORBIKA_DESCRIPTION "command-line client of the orbika cloud
 orbika logs in to the orbika cloud through its OpenID Connect provider and
 drives the platform's services: the control plane's resources, resource
 groups, object storage (S3), logs and the AI model service. The package holds
 the program, its gRPC module, completion scripts for bash, zsh and fish, the
 command reference in Markdown and a manual page per command.")
orbika_runtime_library_dependency(orbika_curl_dependency libcurl.so.4)
if(orbika_curl_dependency)
  set(CPACK_DEBIAN_ORBIKA_PACKAGE_DEPENDS "${orbika_curl_dependency}")
endif()

set(CPACK_DEBIAN_ORBIKA-EMULATOR_PACKAGE_NAME orbika-emulator)
set(CPACK_DEBIAN_ORBIKA-EMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_ORBIKA-EMULATOR_DESCRIPTION "local emulator of the orbika cloud platform
 orbika-emulator runs the orbika platform's services on 127.0.0.1 (sign-in,
 control plane, IAM, storage, the model services and logging), for trying
 orbika or testing scripts offline. It prints the environment lines that point
 orbika at it. With radosgw installed it starts a local S3 object store with
 STS behind its buckets.")
# The CA and certificates come from the openssl program; the object store
# needs radosgw with a one-node Ceph cluster, and python3 and curl for its
# script.
# Its calls to the object store go through the client's HTTP client, which
# opens libcurl at run time too.
# (bash is essential: every system has it, and a package does not name it.)
set(CPACK_DEBIAN_ORBIKA-EMULATOR_PACKAGE_DEPENDS "openssl")
if(orbika_curl_dependency)
  string(APPEND CPACK_DEBIAN_ORBIKA-EMULATOR_PACKAGE_DEPENDS ", ${orbika_curl_dependency}")
endif()
set(CPACK_DEBIAN_ORBIKA-EMULATOR_PACKAGE_RECOMMENDS "radosgw, ceph-mon, ceph-osd, python3, curl")
set(CPACK_DEBIAN_ORBIKA-EMULATOR_PACKAGE_SUGGESTS orbika)

include(CPack)
