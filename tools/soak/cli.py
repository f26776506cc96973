"""The command line: which seeds, how long, which faults; each run in a directory of its own,
kept when the run fails (or with --keep), with its report beside the logs.

Exit status: 0 when nothing is missing, no event was built from a piece of a line, the agent
exited only when told to (and, with --max-rss-mib, memory stayed under it); 1 otherwise; 2
when the soak itself failed.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import traceback

from soak.processes import SoakError
from soak.run import Soak
from soak.schedule import CI_FAULTS, CI_SECONDS, CI_SEEDS, FAULT_KINDS, parse_faults, print_plan
from soak.verdict import report


def one(args, seed, seconds, faults):
    root = args.workdir or tempfile.gettempdir()
    os.makedirs(root, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix=f"fault-soak-{seed}-", dir=root)
    print(f"== fault soak seed {seed}, {seconds:g}s, faults {','.join(sorted(faults)) or 'none'}, "
          f"files in {workdir}", flush=True)
    soak = Soak(args, seed, seconds, faults, workdir)
    try:
        soak.run()
    except BaseException:
        soak.agent.kill_all()
        soak.sink.stop()
        raise
    failed, lines = report(soak)
    text = "\n".join(lines)
    with open(os.path.join(workdir, "report.txt"), "w") as f:
        f.write(text + "\n")
    print(text, flush=True)
    soak.actions_file.close()
    if not failed and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return failed


def main():
    ap = argparse.ArgumentParser(description="Fault-injection soak of the agent and the sink.")
    ap.add_argument("--build", default="build", help="where opnsense-agent and ingest-sink are")
    ap.add_argument("--seed", type=int, help="the schedule's seed (default: a random one, printed)")
    ap.add_argument("--seconds", type=float, default=120, help="length of the faulty part")
    ap.add_argument("--faults",
                    help=f"what to inject: all, none, kinds ({', '.join(FAULT_KINDS)}), -KIND "
                         f"(default: all; with --ci, {','.join(CI_FAULTS)})")
    ap.add_argument("--ci", action="store_true",
                    help=f"the CI run: seeds {', '.join(map(str, CI_SEEDS))}, {CI_SECONDS}s each")
    ap.add_argument("--tls", choices=("seed", "on", "off"), default="seed",
                    help="HTTPS between agent and sink (default: the seed decides)")
    ap.add_argument("--quiet-seconds", type=float, default=15,
                    help="end the wait for delivery after this long without a new event, once "
                         "every retry the agent has announced is past")
    ap.add_argument("--max-drain-seconds", type=float, default=600)
    ap.add_argument("--max-rss-mib", type=float, default=0,
                    help="fail when the agent's peak resident size exceeds this (0: report only)")
    ap.add_argument("--workdir", help="where each run's directory goes (default: the temp dir)")
    ap.add_argument("--keep", action="store_true", help="keep the files of passing runs too")
    ap.add_argument("--quiet", action="store_true", help="print the report only")
    ap.add_argument("--plan", action="store_true",
                    help="print the schedule of the seed(s) without running anything")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.faults is None:
        args.faults = ",".join(CI_FAULTS) if args.ci else "all"
    faults = parse_faults(args.faults)
    if args.plan:
        for seed in (CI_SEEDS if args.ci else [args.seed if args.seed is not None else 1]):
            print_plan(seed, CI_SECONDS if args.ci else args.seconds, faults, args.tls)
        return 0
    for binary in ("opnsense-agent", "ingest-sink"):
        if not os.access(os.path.join(args.build, binary), os.X_OK):
            raise SystemExit(f"fault_soak: no {binary} in {args.build} (build it first)")
    if not os.path.exists("/proc/self/status"):
        raise SystemExit("fault_soak: needs Linux's /proc")
    runs = [(s, CI_SECONDS) for s in CI_SEEDS] if args.ci else \
        [(args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 31),
          args.seconds)]
    failures = []
    try:
        for seed, seconds in runs:
            if one(args, seed, seconds, faults):
                failures.append(seed)
    except SoakError as e:
        print(f"fault_soak: {e}", file=sys.stderr)
        return 2
    except Exception:  # a fault of the soak, not of the agent: keep status 1 for lost lines
        traceback.print_exc()
        return 2
    if len(runs) > 1:
        print(f"== fault soak: {len(runs) - len(failures)} of {len(runs)} seeds passed"
              f"{'; failed: ' + ', '.join(map(str, failures)) if failures else ''}")
    return 1 if failures else 0
