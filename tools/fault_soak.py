#!/usr/bin/env python3
"""fault_soak: runs the built agent against the ingest sink while faults meet, then checks
that every line written to a followed file was accepted by the sink at least once.

    python3 tools/fault_soak.py --seconds 600 [--seed N] [--build build]
    python3 tools/fault_soak.py --ci          # the fixed seeds CI runs, about two minutes
    python3 tools/fault_soak.py --seed N --seconds S --faults all,-rotate   # a narrower mix
    python3 tools/fault_soak.py --seed N --seconds S --plan    # the schedule, without running

What happens, on a schedule drawn from the seed:
- writers append to the filter log and to eve.json: numbered filter log records (blocked and
  passed, TCP/UDP/ICMP, IPv4/IPv6, RFC 5424 and RFC 3164 headers) and EVE records, one in
  three an alert; steady rates, idle spells, bursts; now and then a line written in two parts
  with a pause between (a writer caught mid-line), and a hostile line (a NUL run, invalid
  UTF-8, a line of hundreds of KiB or over the agent's max_line_bytes). Hostile lines and EVE
  non-alerts are never counted as deliverable.
- rotations of both files: rename and a new file (newsyslog: name.0 to name.3, the oldest
  deleted), with the writer moving at once or only after a while (a late writer that keeps
  appending to the renamed file); copy-and-truncate; and for the filter log the per-day
  layout, where the configured name is a symlink re-pointed to filter_YYYYMMDD.log beside it
  (writer first or symlink first), and the moves between the two layouts.
- server faults through the sink's control endpoint: refusals (5xx, 401, 429), hangs past
  the agent's 15 s request limit, delays, connection resets before and after the batch is
  recorded, a body-size limit (413), and the sink stopped and started again on its port.
- agent faults: SIGTERM or SIGKILL at any moment, a start again after a pause (rotations go on
  meanwhile), and the state file unwritable for a while.
- faults named one by one (--faults): crash-nul, a writer's power cut leaving a NUL run after
  a whole line or a marked line's head (the record after the run must arrive whole); clock-step,
  the file being read rotated while the agent is stopped and given a future mtime, or the file
  rotated after it a past one; rename-gap, the agent started between the rename and the new
  file; truncate-blocked, copy-and-truncate while the sink refuses (what the agent had not read
  is owed from the copy); held-bound, more than 64 kept rotations while the sink refuses;
  link-gaps, latest.log missing for a moment, absent at a start, or lagging a new day's file;
  link-lag, latest.log re-pointed up to a minute after the day changed (days pass every few
  seconds meanwhile) with SIGTERM and SIGKILL and starts inside the lag; writer-back, the
  writer at yesterday's file for a while, with a restart; future-day, a clock ahead at boot
  (the writer and the link at a day ahead) then stepped back, the link left at the future day,
  with restarts; many-days, hundreds of old day files from the start; strays, files beside the
  logs never to be read (eve-tls.json, backups, editors' files, compressed rotations).
  Files kept past the chain (held-bound) get newsyslog's names, moved up at each rotation.
No excuse covers a line of a file of the day faults (the soak keeps such a file until it is
delivered), and an event built from a file never to be read fails the run.
At the end every fault is lifted, the writers stop, and the soak waits until the sink holds
every line, or nothing has arrived for --quiet-seconds and every retry the agent announced in
its log ("retrying in 32s") is past. An agent that exits unasked is started again a second
later, as daemon(8) would, and fails the run.

Why Python: the soak is a scheduler of file operations, signals and HTTP calls around two
processes, plus a checker; the standard library does all of it, and no C++ of the agent is
shared. Only the tool is Linux-only (it reads /proc for memory, threads and the agent's open
files); the agent stays portable.

The soak itself lives in the package beside this file, one module per job: soak/lines.py (the
numbered lines), soak/schedule.py (the seed's actions), soak/world.py (the log files, their
rotations and layouts, and the ledger of where each line lies), soak/processes.py (the agent
and the sink), soak/verdict.py (what the sink lacks, which losses are excused, the report),
soak/run.py (one run from set-up to drain) and soak/cli.py (the options).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from soak.cli import main  # noqa: E402  (after the path that finds it)

if __name__ == "__main__":
    sys.exit(main())
