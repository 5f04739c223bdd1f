#!/usr/bin/env python3
"""Runs one group of end-to-end cases of the real agent.

    run.py GROUP AGENT SERVICE [--keep] [--shots DIR]

Each group starts a world of its own (tests/e2e/world.py), drives the real
page in the real web view and reads back what the development service
stored. Whatever the outcome, the agent's logs and captured output must
hold none of the secrets the service issued, and no sanitizer report.
"""

import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
from world import Failure, Skip, World  # noqa: E402

# What ctest takes for a skipped test (SKIP_RETURN_CODE in CMakeLists.txt).
SKIPPED = 77


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    group, agent, service = argv[1], argv[2], argv[3]
    keep = "--keep" in argv
    shots = argv[argv.index("--shots") + 1] if "--shots" in argv else None
    fn = cases.GROUPS.get(group)
    if fn is None:
        print(f"unknown group {group}; known: {', '.join(cases.GROUPS)}")
        return 2
    world = World(group, agent, service, shots_dir=shots)
    started = time.monotonic()
    failed = False
    skipped = None
    try:
        fn(world)
    except Skip as e:
        skipped = str(e)
    except Exception:
        failed = True
        traceback.print_exc()
        world.shot(f"failure-{group}")
    finally:
        try:
            world.stop_driver()
            if world.agent is not None and world.agent.alive():
                world.agent.proc.terminate()
                world.agent.proc.wait(60)
        except Exception:
            traceback.print_exc()
        leaks = world.leaked_secrets()
        reports = world.sanitizer_reports()
        if leaks:
            failed = True
            print("secrets reached the agent's logs or output:\n  " + "\n  ".join(leaks))
        if reports:
            failed = True
            print("sanitizer reports:\n  " + "\n  ".join(reports[:20]))
        if failed:
            print(f"---- agent output (last 6000 characters), files in {world.dir} ----")
            print(world.agent_output()[-6000:])
        world.close(keep=keep or failed)
    if skipped and not failed:
        print(f"{group}: skipped: {skipped}")
        return SKIPPED
    print(f"{group}: {'FAILED' if failed else 'passed'} in {time.monotonic() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as e:
        print(e)
        sys.exit(1)
