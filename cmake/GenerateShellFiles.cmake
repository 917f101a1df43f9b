# Run at build time (cmake -P): writes the completion scripts, the Markdown
# command reference and the manual pages (gzipped, as Debian installs them) of
# the built program into OUT_DIR. The completion commands need an existing
# configuration file: an empty one inside OUT_DIR, with HOME pointed there too,
# so nothing of the user's is read or written (the pages show the flags'
# reference defaults, never these paths).
#   -DORBIKA=<program> -DOUT_DIR=<folder>
file(REMOVE_RECURSE "${OUT_DIR}/doc" "${OUT_DIR}/man" "${OUT_DIR}/home")
file(MAKE_DIRECTORY "${OUT_DIR}/completions" "${OUT_DIR}/home")
file(TOUCH "${OUT_DIR}/home/empty-config.yaml")
set(ENV{HOME} "${OUT_DIR}/home")
set(ENV{ORBIKA_CONFIG} "${OUT_DIR}/home/empty-config.yaml")

foreach(pair "bash;orbika.bash" "zsh;_orbika" "fish;orbika.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND "${ORBIKA}" completion "${shell}"
    OUTPUT_FILE "${OUT_DIR}/completions/${name}" ERROR_VARIABLE err RESULT_VARIABLE rc)
  file(SIZE "${OUT_DIR}/completions/${name}" size)
  if(NOT rc EQUAL 0 OR size EQUAL 0)
    message(FATAL_ERROR "orbika completion ${shell} failed (${rc}): ${err}")
  endif()
endforeach()

execute_process(COMMAND "${ORBIKA}" --gen-help "${OUT_DIR}/doc" ERROR_VARIABLE err RESULT_VARIABLE rc)
file(GLOB pages "${OUT_DIR}/doc/*.md")
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT pages)
  message(FATAL_ERROR "orbika --gen-help failed (${rc}): ${err}")
endif()

execute_process(COMMAND "${ORBIKA}" --gen-man "${OUT_DIR}/man" ERROR_VARIABLE err RESULT_VARIABLE rc)
file(GLOB man_pages "${OUT_DIR}/man/*.1")
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT man_pages)
  message(FATAL_ERROR "orbika --gen-man failed (${rc}): ${err}")
endif()
# -n: no name or time stamp inside, so the same pages give the same files.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND "${GZIP}" -9nf ${man_pages} ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the manual pages failed (${rc}): ${err}")
endif()
file(TOUCH "${OUT_DIR}/doc.stamp")
