#!/usr/bin/env python3
"""Times a command whose output streams: the first byte and the whole run.

Usage: first-byte.py OUT_FILE COMMAND [ARGS...]

Starts COMMAND with its standard output on a pipe, copies what comes through
the pipe to OUT_FILE, and prints one line: "first_ms total_ms cpu_ms bytes
status", where first_ms is the time from just before the process is spawned
to the first byte read from the pipe, total_ms the time to the process's exit
after the pipe closed, and cpu_ms the user and system time the process used.
Standard error is passed through. The program path and the environment are
resolved before the clock starts, and the process is spawned directly (no
shell, no Python subprocess machinery), so the figures hold the command's own
start-up and little of ours.
"""

import os
import shutil
import sys
import time


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    out_path, argv = sys.argv[1], sys.argv[2:]
    program = shutil.which(argv[0])
    if program is None:
        print(f"first-byte.py: {argv[0]}: not found", file=sys.stderr)
        return 2
    env = dict(os.environ)
    out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    read_end, write_end = os.pipe()  # both close on exec; dup2 gives the child its own fd 1
    actions = [(os.POSIX_SPAWN_DUP2, write_end, 1)]
    chunk = 1 << 20

    start = time.perf_counter_ns()
    pid = os.posix_spawn(program, argv, env, file_actions=actions)
    os.close(write_end)
    first = None
    total_bytes = 0
    while True:
        data = os.read(read_end, chunk)
        if not data:
            break
        if first is None:
            first = time.perf_counter_ns()
        total_bytes += len(data)
        view = memoryview(data)
        while view:
            view = view[os.write(out, view):]
    _, status, usage = os.wait4(pid, 0)
    end = time.perf_counter_ns()

    os.close(read_end)
    os.close(out)
    first_ms = (first - start) / 1e6 if first is not None else -1
    cpu_ms = (usage.ru_utime + usage.ru_stime) * 1e3
    print(f"{first_ms:.3f} {(end - start) / 1e6:.3f} {cpu_ms:.1f} {total_bytes} {os.waitstatus_to_exitcode(status)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
