# The layer table of ARCHITECTURE.md, enforced by the build.
#
# ORBIKA_USES_<module> lists the modules <module> may use. orbika_module()
# makes a library part of a module: its link line may name only libraries of
# its own module and of the modules it may use (anything else stops the
# configuration), and its include path holds only its own module's headers
# (a folder with one link, <module> -> src/<module>) plus those of the
# libraries it links. So `#include "auth/token_renewal.h"` in a module that
# does not link auth fails to compile: auth's headers are not on its path.
set(ORBIKA_USES_util "")
set(ORBIKA_USES_cli util)
set(ORBIKA_USES_console util)
set(ORBIKA_USES_net util)
set(ORBIKA_USES_session util)
set(ORBIKA_USES_auth net util)
set(ORBIKA_USES_kube auth net session console util)
set(ORBIKA_USES_s3 auth net session console util)
set(ORBIKA_USES_logs auth net session console util)
set(ORBIKA_USES_catalogue kube util)
set(ORBIKA_USES_commands cli console net auth session catalogue kube s3 logs util)

# The folder on the include path of the libraries of `module`: it holds one
# symbolic link, <module>, to src/<module>. It lies in the build tree's src/
# so that tools matching paths under src/ (the naming check) see the headers.
function(orbika_module_include_dir module out_var)
  set(dir "${PROJECT_BINARY_DIR}/src/${module}/module_include")
  set(link "${dir}/${module}")
  set(source "${PROJECT_SOURCE_DIR}/src/${module}")
  if(IS_SYMLINK "${link}")
    file(READ_SYMLINK "${link}" current)
    if(NOT current STREQUAL source)
      file(REMOVE "${link}")
    endif()
  endif()
  if(NOT IS_SYMLINK "${link}")
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${source}" "${link}" SYMBOLIC)
  endif()
  set(${out_var} "${dir}" PARENT_SCOPE)
endfunction()

# orbika_module(<target> MODULE <module> [PUBLIC <lib>...] [PRIVATE <lib>...])
# Puts the library <target> into <module>: its headers' folder on its include
# path (public, so its users see them), and its link libraries, of which each
# of ours (orbika_*) must belong to <module> or a module it may use.
function(orbika_module target)
  cmake_parse_arguments(M "" "MODULE" "PUBLIC;PRIVATE" ${ARGN})
  if(NOT DEFINED ORBIKA_USES_${M_MODULE})
    message(FATAL_ERROR "${target}: ${M_MODULE} is not a module of the layer table (cmake/Layers.cmake)")
  endif()
  foreach(lib IN LISTS M_PUBLIC M_PRIVATE)
    if(NOT lib MATCHES "^orbika_")
      continue()
    endif()
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "${target} links ${lib}, which is not defined yet: define the lower module first")
    endif()
    get_target_property(owner ${lib} ORBIKA_MODULE)
    if(NOT owner)
      message(FATAL_ERROR "${target} links ${lib}, which belongs to no module")
    endif()
    if(NOT owner STREQUAL M_MODULE AND NOT owner IN_LIST ORBIKA_USES_${M_MODULE})
      message(FATAL_ERROR "${target} (module ${M_MODULE}) links ${lib} of module ${owner}, "
                          "but ${M_MODULE} may use only: ${ORBIKA_USES_${M_MODULE}}")
    endif()
  endforeach()
  orbika_module_include_dir(${M_MODULE} dir)
  set_target_properties(${target} PROPERTIES ORBIKA_MODULE ${M_MODULE})
  target_include_directories(${target} PUBLIC "${dir}")
  target_link_libraries(${target} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()
