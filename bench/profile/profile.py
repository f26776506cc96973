#!/usr/bin/env python3
"""Instructions per line, end to end, by component: the agent under callgrind.

The throughput tool (e2e_throughput) runs the agent on a file of the shared line makers
(tools/lines, fixed seeds) posting to the local ingest sink, once for each case at two
lengths, the agent under valgrind's callgrind (every thread of the process counted). The
difference of the two runs, over the difference of their lines, is what a line costs: the
start, the first second's wait and the stop fall out. Each function's instructions go to a
component (callgrind_components.py). Instruction counts do not depend on how busy the
machine is; what varies between runs is only how the threads happen to meet (how many lines
a wake-up finds), a few instructions a line. System calls are counted too, but for the
clock reads the vDSO answers outside valgrind (the kernel's time is in the time figures,
"sys us/l").

  profile.py --tool BUILD/bench/e2e_throughput [--agent PATH]... [--lines N] [--base N]
             [--cases filterlog,eve,eve-alerts] [--out DIR]

With several --agent options (one label=PATH each, or a PATH) the same cases run for each,
side by side: a change's before and after, same input, same run. eve-alerts is the mix's
alert line alone; with eve, it gives the cost of an EVE line passed over:
(10 x eve - alert) / 9, the mix holding one alert in ten.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import callgrind_components as cc  # noqa: E402

# The batch size of every run: the agent's default.
BATCH = 100


def run_case(tool, agent, mode, lines, out_dir, tag):
    """The callgrind file of one run, or exits when the run lost lines."""
    out = os.path.join(out_dir, f"{tag}-{mode}-{lines}.callgrind")
    log = os.path.join(out_dir, f"{tag}-{mode}-{lines}.txt")
    wrap = ("valgrind --tool=callgrind --collect-systime=nsec --dump-line=no "
            f"--callgrind-out-file={out}")
    cmd = [tool, "--mode", mode, "--lines", str(lines), "--batch-size", str(BATCH), "--runs",
           "1", "--wrap", wrap]
    if agent:
        cmd += ["--agent", agent]
    with open(log, "w") as f:
        status = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT).returncode
    if status != 0 or not os.path.exists(out):
        sys.exit(f"profile: {mode} with {lines} lines failed (exit {status}); see {log}")
    return out


def figures(path):
    """Per component: Ir and system calls; and the totals."""
    p = cc.Profile(path)
    by = p.by_component()
    ir = p.events.index("Ir")
    sc = p.events.index("sysCount") if "sysCount" in p.events else None
    comps = {c: (v[ir], v[sc] if sc is not None else 0) for c, v in by.items()}
    total = p.total()
    return comps, (total[ir], total[sc] if sc is not None else 0)


def per_line(tool, agent, mode, base, lines, out_dir, tag, keep):
    small = run_case(tool, agent, mode, base, out_dir, tag)
    large = run_case(tool, agent, mode, base + lines, out_dir, tag)
    (cs, ts), (cl, tl) = figures(small), figures(large)
    if not keep:
        os.remove(small)
        os.remove(large)
    comps = {c: ((cl[c][0] - cs[c][0]) / lines, (cl[c][1] - cs[c][1]) / lines)
             for c in cc.COMPONENTS}
    return comps, ((tl[0] - ts[0]) / lines, (tl[1] - ts[1]) / lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tool", required=True, help="the e2e_throughput binary")
    ap.add_argument("--agent", action="append", default=[],
                    help="LABEL=PATH or PATH of an agent (default: the tool's own)")
    ap.add_argument("--lines", type=int, default=50000,
                    help="lines the longer file has beyond the shorter (default 50000)")
    ap.add_argument("--base", type=int, default=10000,
                    help="lines of the shorter file (default 10000)")
    ap.add_argument("--cases", default="filterlog,eve,eve-alerts")
    ap.add_argument("--out", help="keep the runs' files here")
    args = ap.parse_args()

    agents = []
    for a in args.agent or [""]:
        label, sep, path = a.partition("=")
        agents.append((label, path) if sep else (os.path.basename(a) or "agent", a))
    cases = [c for c in args.cases.split(",") if c]
    out_dir = args.out or tempfile.mkdtemp(prefix="agent-profile-")
    os.makedirs(out_dir, exist_ok=True)

    results = {}  # (label, case) -> (comps, totals)
    for label, path in agents:
        for case in cases:
            # An alert line costs some ten times a line of the mix: a tenth as many.
            scale = 10 if case == "eve-alerts" else 1
            results[(label, case)] = per_line(args.tool, path, case, args.base // scale,
                                              args.lines // scale, out_dir, label,
                                              args.out is not None)

    columns = []
    for label, _ in agents:
        for case in cases:
            columns.append((label, case))
        if "eve" in cases and "eve-alerts" in cases:
            mix, alert = results[(label, "eve")], results[(label, "eve-alerts")]
            passed = ({c: ((10 * mix[0][c][0] - alert[0][c][0]) / 9,
                           (10 * mix[0][c][1] - alert[0][c][1]) / 9) for c in cc.COMPONENTS},
                      ((10 * mix[1][0] - alert[1][0]) / 9, (10 * mix[1][1] - alert[1][1]) / 9))
            results[(label, "eve-passed")] = passed
            columns.append((label, "eve-passed"))

    print(f"instructions per line (callgrind, every thread of the agent; a file of "
          f"{args.base + args.lines} lines less one of {args.base}, batch {BATCH}; eve-alerts a "
          f"tenth as many; eve-passed: an EVE line passed over, (10 x eve - eve-alerts) / 9)")
    width = max(11, max(len(f"{lbl} {case}" if len(agents) > 1 else case)
                        for lbl, case in columns) + 1)
    head = "".join(f"{(f'{lbl} {case}' if len(agents) > 1 else case):>{width}}"
                   for lbl, case in columns)
    print(f"  {'component':<16}{head}")
    for comp in cc.COMPONENTS:
        row = "".join(f"{results[col][0][comp][0]:>{width}.0f}" for col in columns)
        print(f"  {comp:<16}{row}")
    print(f"  {'total':<16}" + "".join(f"{results[col][1][0]:>{width}.0f}" for col in columns))
    print(f"  {'system calls':<16}" +
          "".join(f"{results[col][1][1]:>{width}.3f}" for col in columns))
    if args.out:
        print(f"  (the runs' files are in {out_dir})")
    else:
        shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
