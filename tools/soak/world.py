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
  link-gaps, latest.log missing for a moment, absent at a start, or lagging a new day's file.
At the end every fault is lifted, the writers stop, and the soak waits until the sink holds
every line, or nothing has arrived for --quiet-seconds and every retry the agent announced in
its log ("retrying in 32s") is past. An agent that exits unasked is started again a second
later, as daemon(8) would, and fails the run.

Why Python: the soak is a scheduler of file operations, signals and HTTP calls around two
processes, plus a checker; the standard library does all of it, and no C++ of the agent is
shared. Only the tool is Linux-only (it reads /proc for memory, threads and the agent's open
files); the agent stays portable.

Determinism: every action (its kind, parameters and moment on the soak's clock) comes from
the seed, through one random stream per activity, and actions run in that order; only the
agent's own timing varies between runs. The seed, the schedule's digest and every action are
printed, and the same seed replays the same schedule.

Lines and the checker: each line is a pure function of (seed, sequence number). A filter log
line carries its number in its header (sequenceId="N" or filterlog[N]) and the event's
FilterlogRaw must equal the regenerated line exactly; an alert carries it as signature_id and
its title, ports and severity must match. So an event built from a piece of a line, or from
two lines run together, is caught whatever the cut. Events without a number (and not hostile)
count as pieces too.

What counts as missing: a deliverable line the sink never accepted. Lines whose bytes left
the disk where no reader could get them are reported apart, not as failures: the file was
deleted or truncated while the agent was stopped; copy-and-truncate removed lines the agent
had not read yet (its read position comes from /proc/PID/fdinfo at the truncation); or the
agent had read them, or held the deleted file open, and was then stopped before delivering.
A piece of a line that copy-and-truncate cut at the agent's read position is reported apart
too, and so are lines in a per-day file that a quicker day switch kept from ever being under
the configured name. Everything else (lines still on disk, or in a file deleted while the
agent ran without having opened it) fails the run.

The unwritable state file: the soak runs as root, so permissions do not stop the agent.
Instead the state file's temporary name (state.json.tmp) becomes a directory holding a file:
the open of the temporary file then fails whether it truncates, creates exclusively or
refuses links, and neither unlink nor rmdir can clear it. The agent goes on with its old
saved state, as with a full or read-only disk.

The body-size limit: the query below is sent to /control/mode to make the sink answer 413
to bodies over N bytes, and the second to lift it. A sink that does not know it answers 400;
the soak notes that once and goes on. N is kept far above one numbered event, so only
hostile lines can be too large alone (the agent drops such an event by design).

Exit status: 0 when nothing is missing, no event was built from a piece of a line, the agent
exited only when told to (and, with --max-rss-mib, memory stayed under it); 1 otherwise; 2
when the soak itself failed.
"""

import argparse
import bisect
import datetime
import hashlib
import heapq
import http.client
import json
import os
import random
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from array import array

MAX_BODY_ON = "max-body-bytes={}"
MAX_BODY_OFF = "max-body-bytes=0"

API_KEY = "soak-key"
CI_SEEDS = (18, 22, 81)  # together they bring every fault kind, layout and TLS both ways
CI_SECONDS = 36
TICK = 0.05  # writers append every 50 ms
SAMPLE_PERIOD = 0.25
FAULT_KINDS = ("hostile", "split", "rotate", "server", "sink-down", "agent", "state",
               "crash-nul", "clock-step", "rename-gap", "truncate-blocked", "held-bound",
               "link-gaps")
# What --ci injects unless --faults says otherwise: every fault.
CI_FAULTS = FAULT_KINDS
ALERT_PERCENT = 30
CHAIN = 4  # name.0 .. name.3, as newsyslog with a count of 4
DAY_FILES_KEPT = 5
MAX_LINE_BYTES = 1 << 20
# How long a writer goes on appending to a file after it was rotated away (syslogd before its
# signal, syslog-ng before the day's file), in seconds.
LATE_WRITER = (0.3, 3.0)
# One rotation in about seven follows the one before this soon, in seconds: sooner than the
# agent looks again, so the file between is never under the name when it looks.
QUICK_ROTATION = (0.3, 1.5)

# ---------------------------------------------------------------------------------------------
# Lines: pure functions of (seed, sequence number)

M64 = (1 << 64) - 1


def mix(seed, seq, salt):
    """A 64-bit hash (splitmix64's finaliser)."""
    x = (seq * 0x9E3779B97F4A7C15 + seed * 0xBF58476D1CE4E5B9 + salt * 0x94D049BB133111EB) & M64
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & M64
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


IFACES = ("vtnet0", "vtnet1", "igb0", "igb1", "em0", "lagg0_vlan20")
PORTS = (22, 53, 80, 123, 443, 3389, 8080)
TCP_OPTIONS = ("mss", "mss;sackOK;TS;nop;wscale", "mss;nop;nop;sackOK", "")


def filter_text(seed, seq):
    """One filter log record, without its newline."""
    h = mix(seed, seq, 1)
    action = "pass" if h & 3 == 0 else "block"
    direction = "out" if h & 4 else "in"
    iface = IFACES[(h >> 3) % len(IFACES)]
    rule = (h >> 8) % 200
    tracker = 1000000000 + (h >> 16) % 5000
    sport = 1024 + (h >> 20) % 60000
    dport = PORTS[(h >> 36) % len(PORTS)]
    a, b, c = (h >> 40) & 255, (h >> 48) & 255, (h >> 56) & 255
    kind = (h >> 29) % 5
    head = f"{rule},,,{tracker},{iface},match,{action},{direction}"
    if kind == 0:
        opts = TCP_OPTIONS[(h >> 33) % len(TCP_OPTIONS)]
        csv = (f"{head},4,0x0,,64,{(h >> 12) & 65535},0,DF,6,tcp,60,198.51.{a}.{b},192.0.2.{c},"
               f"{sport},{dport},0,S,{h & 0xFFFFFFFF},,64240,,{opts}")
    elif kind == 1:
        csv = (f"{head},4,0x0,,128,{(h >> 12) & 65535},0,none,17,udp,{40 + a},203.0.113.{b},"
               f"192.0.2.{c},{sport},{dport},{20 + a}")
    elif kind == 2:
        csv = (f"{head},4,0x0,,64,{(h >> 12) & 65535},0,none,1,icmp,84,198.51.{a}.{b},"
               f"192.0.2.{c},request,{sport},{b}")
    elif kind == 3:
        csv = (f"{head},6,0x00,0x{a:05x},64,tcp,6,40,2001:db8:{a:x}::{b:x},2001:db8:1::{c:x},"
               f"{sport},{dport},20,S,{h & 0xFFFFFFFF},,64800,,mss")
    else:
        csv = (f"{head},6,0x00,0x0,64,udp,17,{40 + c},2001:db8::{a:x}:{b:x},2001:db8:1::53,"
               f"{sport},53,{40 + c}")
    minute, second, milli = (h >> 7) % 60, (h >> 13) % 60, (h >> 19) % 1000
    if (h >> 60) & 3:
        return (f"<134>1 2024-05-01T13:{minute:02}:{second:02}.{milli:03}+02:00 fw1 filterlog "
                f"4242 - [meta sequenceId=\"{seq}\"] {csv}")
    return f"May  1 13:{minute:02}:{second:02} fw1 filterlog[{seq}]: {csv}"


FILTER_SEQ = re.compile(r'sequenceId="(\d+)"\]|filterlog\[(\d+)\]:')

CATEGORIES = ("Attempted Information Leak", "Web Application Attack", "Misc activity",
              "Potentially Bad Traffic")
APP_PROTOS = ("tls", "http", "dns", "ssh")
OTHER_TYPES = ("flow", "dns", "http", "tls", "stats", "fileinfo")


def eve_is_alert(seed, seq):
    return mix(seed, seq, 2) % 100 < ALERT_PERCENT


def eve_alert_fields(seed, seq):
    """What the event of alert `seq` must hold."""
    h = mix(seed, seq, 3)
    return {
        "rule.title": f"soak alert {seq} " + "x" * ((h >> 8) % 160),
        "signature_id": seq,
        "src_port": 1024 + (h >> 20) % 60000,
        "dest_port": PORTS[(h >> 36) % len(PORTS)],
        "severity": 1 + (h >> 40) % 4,
        "category": CATEGORIES[(h >> 44) % len(CATEGORIES)],
    }


def eve_text(seed, seq):
    """One EVE record, without its newline."""
    h = mix(seed, seq, 3)
    micros = (h >> 2) % 1000000
    ts = f"2024-05-01T13:{(h >> 50) % 60:02}:{(h >> 56) % 60:02}.{micros:06}+0200"
    if not eve_is_alert(seed, seq):
        kind = OTHER_TYPES[h % len(OTHER_TYPES)]
        return (f'{{"timestamp":"{ts}","flow_id":{seq},"in_iface":"vtnet0","event_type":"{kind}",'
                f'"src_ip":"192.0.2.{h & 255}","src_port":{h % 65536},"dest_ip":"198.51.100.7",'
                f'"dest_port":53,"proto":"UDP",'
                f'"{kind}":{{"soak":{seq},"pad":"{"y" * (h % 90)}"}}}}')
    f = eve_alert_fields(seed, seq)
    app = APP_PROTOS[(h >> 12) % len(APP_PROTOS)]
    meta = ""
    if h & 1:
        meta = (',"metadata":{"mitre_technique_id":["T1190"],'
                '"mitre_tactic_name":["Initial_Access"],'
                '"created_at":["2024_05_01"]}')
    return (f'{{"timestamp":"{ts}","flow_id":{seq},"in_iface":"vtnet0","event_type":"alert",'
            f'"src_ip":"203.0.113.{(h >> 24) & 255}","src_port":{f["src_port"]},'
            f'"dest_ip":"192.0.2.10","dest_port":{f["dest_port"]},"proto":"TCP",'
            f'"app_proto":"{app}",'
            f'"alert":{{"action":"allowed","gid":1,"signature_id":{seq},"rev":1,'
            f'"signature":"{f["rule.title"]}","category":"{f["category"]}",'
            f'"severity":{f["severity"]}{meta}}},"flow":{{"pkts_toserver":3,"pkts_toclient":2}}}}')


def line_bytes(source, seed, seq):
    text = filter_text(seed, seq) if source == "filter" else eve_text(seed, seq)
    return text.encode() + b"\n"


def deliverable(source, seed, seq):
    return source == "filter" or eve_is_alert(seed, seq)


HOSTILE = "SOAK-HOSTILE"


def hostile_line(source, hid, kind, size):
    """A line that is never counted; marked so that its event is known, whatever it holds."""
    mark = f"{HOSTILE}-{source}-{hid}"
    if kind == "nul":
        return b"\0" * size + b"\n"  # a NUL run, as a crash leaves in a preallocated log
    if kind == "utf8":
        junk = b"\xff\xfe\xc3\x28\xe2\x82\xed\xa0\x80\xf4\x90\x80\x80" * (size // 13 + 1)
        if source == "eve":
            head = f'{{"event_type":"alert","alert":{{"signature_id":0,"signature":"{mark} '
            return head.encode() + junk[:size] + b'"}}\n'
        return mark.encode() + b" " + junk[:size] + b"\n"
    if kind == "garbage":
        if source == "eve":
            return f'{{"event_type":"alert", {mark} not json'.encode() + b"\n"
        return f"{mark} \x01\x1b[31m,,,,block,in,4,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,".encode() + b"\n"
    # long: hundreds of KiB, or over max_line_bytes
    if source == "eve":
        return (f'{{"event_type":"alert","alert":{{"signature_id":0,"signature":"{mark} '
                + "L" * size + '"}}\n').encode()
    return (mark + " " + "L" * size + "\n").encode()


# ---------------------------------------------------------------------------------------------
# The schedule: one random stream per activity, merged by time


class Deck:
    """Draws kinds so that each comes up as often as its weight says, in a shuffled order:
    a short run still sees every kind."""

    def __init__(self, rng, weighted):
        self.rng, self.weighted, self.cards = rng, weighted, []

    def draw(self):
        if not self.cards:
            self.cards = [k for k, w in self.weighted for _ in range(w)]
            self.rng.shuffle(self.cards)
        return self.cards.pop()


def writer_stream(rng, source, seconds, faults):
    t, regime_end, rate, acc = 0.5, 0.0, 0.0, 0.0
    regimes = Deck(rng, [("idle", 1), ("trickle", 2), ("steady", 4), ("high", 2), ("burst", 1)])
    hostile_kinds = Deck(rng, [("nul", 2), ("utf8", 2), ("garbage", 1), ("long", 2), ("huge", 1)])
    while t < seconds:
        if t >= regime_end:
            regime = regimes.draw()
            regime_end = t + rng.uniform(1.0, 6.0)
            rate = {"idle": 0, "trickle": 5, "steady": rng.uniform(80, 400),
                    "high": rng.uniform(800, 2500), "burst": 0}[regime]
            if regime == "burst":
                yield t, "write", {"source": source, "n": rng.randint(2000, 12000), "burst": True}
        acc += rate * TICK
        n = int(acc)
        acc -= n
        p = {}
        if n and "split" in faults and rng.random() < 0.03:
            p["split"] = (rng.uniform(0.05, 0.95), rng.choice((rng.uniform(0.05, 0.8),
                                                               rng.uniform(0.8, 2.5))))
        if "hostile" in faults and rng.random() < TICK / 6.0:
            kind = hostile_kinds.draw()
            size = {"nul": rng.randint(1, 5000), "utf8": rng.randint(1, 300), "garbage": 0,
                    "long": rng.randint(64 << 10, 900 << 10),
                    "huge": rng.randint(MAX_LINE_BYTES + 1, MAX_LINE_BYTES + (512 << 10))}[kind]
            p["hostile"] = ("long" if kind == "huge" else kind, size)
        if n or p:
            yield t, "write", dict(p, source=source, n=n)
        t += TICK


def rotation_stream(rng, source, seconds, layout):
    t = rng.uniform(2.0, 6.0)
    if source == "filter":
        plain = Deck(rng, [("rename", 3), ("rename-late", 2), ("copytruncate", 1), ("to-daily", 1)])
        daily = Deck(rng, [("day", 2), ("day-late-writer", 1), ("day-late-link", 1),
                           ("to-plain", 1)])
    else:
        plain = Deck(rng, [("rename", 3), ("rename-late", 2), ("copytruncate", 1)])
        daily = None
    while t < seconds:
        kind = (daily if layout == "daily" else plain).draw()
        p = {"source": source, "kind": kind}
        if kind in ("rename-late", "day-late-writer", "day-late-link"):
            p["late"] = rng.uniform(*LATE_WRITER)
        elif kind in ("to-daily", "to-plain"):
            p["late"] = rng.choice((0.0, rng.uniform(0.3, 2.0)))
        yield t, "rotate", p
        if kind == "to-daily":
            layout = "daily"
        elif kind == "to-plain":
            layout = "plain"
        t += rng.uniform(*QUICK_ROTATION) if rng.random() < 0.15 else rng.uniform(4.0, 12.0)


def sink_stream(rng, seconds, faults):
    kinds = []
    if "server" in faults:
        kinds += [("refuse", 3), ("hang", 1), ("delay", 2), ("reset", 2), ("lose-answer", 1),
                  ("max-body", 1)]
    if "sink-down" in faults:
        kinds += [("down", 2)]
    if not kinds:
        return
    deck = Deck(rng, kinds)
    t = rng.uniform(1.0, 5.0)
    while t < seconds:
        kind = deck.draw()
        p = {"kind": kind}
        if kind == "refuse":
            p["status"] = rng.choice((500, 502, 503, 503, 401, 429))
            p["delay"] = rng.choice((0, 0, rng.randint(50, 1500)))
            dur = rng.uniform(1.0, 14.0)
        elif kind == "hang":
            dur = rng.uniform(16.0, 22.0)
        elif kind == "delay":
            p["delay"] = rng.choice((rng.randint(20, 400), rng.randint(400, 3000), 16000))
            dur = rng.uniform(3.0, 14.0) if p["delay"] < 16000 else rng.uniform(16.0, 20.0)
        elif kind == "max-body":
            p["bytes"] = rng.choice((16 << 10, 64 << 10, 256 << 10))
            dur = rng.uniform(3.0, 14.0)
        elif kind == "down":
            dur = rng.uniform(0.5, 12.0)
        else:
            dur = rng.uniform(1.0, 10.0)
        yield t, "sink", p
        if t + dur < seconds:
            yield t + dur, "sink", {"kind": "up" if kind == "down" else "healthy", "ends": kind}
        t += dur + rng.uniform(1.0, 10.0)


def agent_stream(rng, seconds):
    t = rng.uniform(3.0, 10.0)
    while t < seconds:
        how = "TERM" if rng.random() < 0.55 else "KILL"
        pause = rng.choice((rng.uniform(0.1, 1.0), rng.uniform(1.0, 5.0), rng.uniform(5.0, 14.0)))
        yield t, "agent-stop", {"how": how}
        if t + pause < seconds:
            yield t + pause, "agent-start", {}
        t += pause + rng.uniform(3.0, 16.0)


def state_stream(rng, seconds):
    t = rng.uniform(4.0, 15.0)
    while t < seconds:
        dur = rng.uniform(2.0, 15.0)
        yield t, "state-block", {}
        if t + dur < seconds:
            yield t + dur, "state-unblock", {}
        t += dur + rng.uniform(8.0, 30.0)


def crash_stream(rng, source, seconds):
    """A writer's power cut: zeros where its last writes were (a few bytes, whole blocks, or
    more than max_line_bytes), after a line cut short or a whole one; it writes on after them."""
    t = rng.uniform(3.0, 10.0)
    runs = Deck(rng, [("short", 2), ("blocks", 2), ("long", 1)])
    while t < seconds:
        kind = runs.draw()
        run = {"short": rng.randint(1, 64), "blocks": 4096 * rng.randint(1, 4),
               "long": rng.randint(MAX_LINE_BYTES + 1, MAX_LINE_BYTES + (256 << 10))}[kind]
        yield t, "crash", {"source": source, "run": run,
                           "cut": rng.choice((0, rng.randint(1, 200)))}
        t += rng.uniform(6.0, 16.0)


def clock_stream(rng, seconds):
    """A clock stepped by hours or days while the agent is stopped: the file it was reading is
    rotated and given a modification time in the future (written before the clock was stepped
    back), or the file rotated after it one in the past; then a second rotation, and a start."""
    t = rng.uniform(4.0, 10.0)
    while t < seconds:
        step = rng.choice((-1, 1)) * rng.uniform(3 * 3600, 3 * 86400)
        yield t, "clock-step", {"source": rng.choice(("filter", "eve")), "step": round(step),
                                "second": rng.uniform(0.5, 1.5)}
        t += rng.uniform(8.0, 20.0)


def gap_stream(rng, seconds):
    """A start in the rename gap: the agent stopped, the name renamed away, the agent started,
    and the new file created only a little later (newsyslog before the writer's reopen)."""
    t = rng.uniform(5.0, 12.0)
    while t < seconds:
        yield t, "rename-gap", {"source": rng.choice(("filter", "eve")),
                                "gap": rng.uniform(0.8, 2.0)}
        t += rng.uniform(8.0, 20.0)


def truncate_blocked_stream(rng, seconds):
    """Copy-and-truncate while the source waits for room: the sink refuses, the file is copied
    and truncated, the sink accepts again."""
    t = rng.uniform(6.0, 14.0)
    while t < seconds:
        yield t, "sink", {"kind": "refuse", "status": 503, "delay": 0}
        yield t + rng.uniform(1.5, 4.0), "rotate", {"source": rng.choice(("filter", "eve")),
                                                    "kind": "copytruncate", "blocked": True}
        yield t + 6.0, "sink", {"kind": "healthy", "ends": "refuse"}
        t += rng.uniform(14.0, 30.0)


def bound_stream(rng, seconds):
    """An outage past the bound of held files: while the sink refuses, more than 64 quick
    rotations whose files are all kept. The files kept at the outage before are deleted first,
    as newsyslog deletes what passes its count: a run of hours would otherwise leave thousands
    of them, more than any firewall keeps."""
    t = rng.uniform(8.0, 15.0)
    while t < seconds:
        n = rng.randint(70, 90)
        source = rng.choice(("filter", "eve"))
        yield t - 0.1, "prune-kept", {}
        yield t, "sink", {"kind": "refuse", "status": 503, "delay": 0}
        step = rng.uniform(0.08, 0.15)
        for i in range(n):
            yield t + 0.5 + i * step, "keep-rotate", {"source": source}
        end = t + 0.5 + n * step + 2.0
        yield end, "sink", {"kind": "healthy", "ends": "refuse"}
        t = end + rng.uniform(20.0, 40.0)


def link_stream(rng, seconds):
    """OPNsense's filter log layout as it is: latest.log, the link to the day's file, gone for
    a moment, absent at a start, or lagging a new day's file."""
    t = rng.uniform(3.0, 8.0)
    kinds = Deck(rng, [("missing", 2), ("absent-at-start", 1), ("lag", 1)])
    while t < seconds:
        kind = kinds.draw()
        gap = rng.uniform(0.3, 1.5) if kind == "missing" else rng.uniform(2.0, 6.0)
        yield t, "link-gap", {"kind": kind, "gap": gap}
        t += rng.uniform(5.0, 14.0)


def setup_choices(seed, tls):
    """What the seed decides besides the schedule: TLS, the filter log's layout at the start,
    the agent's batch size, the first day of the per-day files."""
    rng = random.Random(f"{seed}:setup")
    on = rng.random() < 0.5
    return {"tls": on if tls == "seed" else tls == "on",
            "layout": rng.choice(("plain", "daily")),
            "batch_size": rng.choice((20, 100, 100, 500)),
            "day": datetime.date(2024, 5, 1) + datetime.timedelta(days=rng.randint(0, 300))}


def make_streams(seed, seconds, faults, layout):
    def rng(name):
        return random.Random(f"{seed}:{name}")
    streams = [writer_stream(rng("write:filter"), "filter", seconds, faults),
               writer_stream(rng("write:eve"), "eve", seconds, faults)]
    if "rotate" in faults:
        streams += [rotation_stream(rng("rot:filter"), "filter", seconds, layout),
                    rotation_stream(rng("rot:eve"), "eve", seconds, "plain")]
    streams.append(sink_stream(rng("sink"), seconds, faults))
    if "agent" in faults:
        streams.append(agent_stream(rng("agent"), seconds))
    if "state" in faults:
        streams.append(state_stream(rng("state"), seconds))
    # Issue-22 faults: streams of their own, after the others, so that a seed's schedule
    # of the older kinds stays what it was.
    if "crash-nul" in faults:
        streams += [crash_stream(rng("crash:filter"), "filter", seconds),
                    crash_stream(rng("crash:eve"), "eve", seconds)]
    if "clock-step" in faults:
        streams.append(clock_stream(rng("clock"), seconds))
    if "rename-gap" in faults:
        streams.append(gap_stream(rng("gap"), seconds))
    if "truncate-blocked" in faults:
        streams.append(truncate_blocked_stream(rng("truncate-blocked"), seconds))
    if "held-bound" in faults:
        streams.append(bound_stream(rng("held-bound"), seconds))
    if "link-gaps" in faults:
        streams.append(link_stream(rng("link"), seconds))
    return streams


def merged(streams):
    """The streams' actions in the order they run: by time, then by stream."""
    heap = []
    for order, gen in enumerate(streams):
        item = next(gen, None)
        if item is not None:
            heap.append((item[0], order, item, gen))
    heapq.heapify(heap)
    while heap:
        _, order, item, gen = heapq.heappop(heap)
        yield item
        item = next(gen, None)
        if item is not None:
            heapq.heappush(heap, (item[0], order, item, gen))


def print_plan(seed, seconds, faults, tls):
    """The schedule of a seed without running it: every action but the plain writes."""
    choices = setup_choices(seed, tls)
    print(f"seed {seed}: tls={'on' if choices['tls'] else 'off'} filter layout at start="
          f"{choices['layout']} batch_size={choices['batch_size']}")
    lines = hostile = splits = 0
    kinds = {}
    for t, kind, p in merged(make_streams(seed, seconds, faults, choices["layout"])):
        if kind == "write":
            lines += p.get("n", 0)
            hostile += "hostile" in p
            splits += "split" in p
            if not p.get("burst"):
                continue
        words = " ".join(f"{k}={v}" for k, v in sorted(p.items()))
        print(f"{fmt_t(t)} {kind} {words}")
        key = f"{kind} {p.get('kind', '')}".strip()
        kinds[key] = kinds.get(key, 0) + 1
    print(f"seed {seed}: about {lines} lines, {hostile} hostile, {splits} cut in two; "
          + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))


# ---------------------------------------------------------------------------------------------
# Files as the soak knows them: where each numbered line lies


class Gone:
    """The moment an epoch's bytes left the disk, and what the agent held of them then."""

    def __init__(self, t, kind, instance, held, pos):
        self.t, self.kind, self.instance, self.held, self.pos = t, kind, instance, held, pos
        # A truncation while the agent ran and was blocked: what it had not read yet is still
        # in the copy beside the file, so it is owed, not excused.
        self.copy_owed = False


class Epoch:
    """A file's content between truncations."""

    def __init__(self, key):
        self.key, self.size, self.gone = key, 0, None
        self.runs = []  # [first_seq, count, start_offset]


class LogFile:
    def __init__(self, fid, source, path, t, why):
        self.fid, self.source, self.path = fid, source, path
        self.history = [(t, f"created as {os.path.basename(path)} ({why})")]
        self.epochs = [Epoch(fid)]
        self.deleted = False
        self.ino = None  # os.stat of the file, to find it among the agent's descriptors

    @property
    def epoch(self):
        return self.epochs[-1]


# ---------------------------------------------------------------------------------------------
# Processes


def read_status(pid):
    """VmHWM, VmRSS (bytes) and Threads of a process, or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS"):
            out[key] = int(value.split()[0]) * 1024
        elif key == "Threads":
            out[key] = int(value)
    return out if len(out) == 3 else None


def held_positions(pid, st):
    """The file positions of the process's descriptors open on the file `st` describes."""
    positions = []
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return positions
    for fd in fds:
        try:
            s = os.stat(f"/proc/{pid}/fd/{fd}")
            if (s.st_dev, s.st_ino) != (st.st_dev, st.st_ino):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                for line in f:
                    if line.startswith("pos:"):
                        positions.append(int(line.split()[1]))
        except OSError:
            continue
    return positions


class Instance:
    def __init__(self, number, popen, t):
        self.number, self.popen, self.started = number, popen, t
        self.stopped = None  # soak time of the stop signal, or of the exit when unasked
        self.how = None
        self.final = False  # stopped by the end of the soak, not by a fault
        self.hwm = self.rss = self.threads = 0

    @property
    def pid(self):
        return self.popen.pid

    def sample(self):
        s = read_status(self.pid)
        if s:
            self.hwm = max(self.hwm, s["VmHWM"])
            self.rss = max(self.rss, s["VmRSS"])
            self.threads = max(self.threads, s["Threads"])


class SinkProc:
    def __init__(self, binary, workdir, tls):
        self.binary, self.workdir, self.tls = binary, workdir, tls
        self.out = os.path.join(workdir, "events.jsonl")
        self.log = os.path.join(workdir, "sink.log")
        self.popen, self.port = None, 0
        self.mode_unknown_noted = False

    def start(self):
        args = [self.binary, "--listen", f"127.0.0.1:{self.port}", "--out", self.out,
                "--api-key", API_KEY, "--quiet"]
        if self.tls:
            args += ["--cert", os.path.join(self.workdir, "server.pem"),
                     "--key", os.path.join(self.workdir, "server.key")]
        deadline = time.monotonic() + 10
        while True:
            with open(self.log, "ab") as log:
                start = log.tell()
                self.popen = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL)
            while time.monotonic() < deadline:
                with open(self.log, "rb") as log:
                    log.seek(start)
                    m = re.search(rb"listening on https?://127\.0\.0\.1:(\d+)", log.read())
                if m:
                    self.port = int(m.group(1))
                    return
                if self.popen.poll() is not None:
                    break
                time.sleep(0.01)
            if self.popen.poll() is None:
                self.popen.kill()
                self.popen.wait()
            if time.monotonic() >= deadline:
                raise SoakError(f"the sink did not start on port {self.port}; see {self.log}")
            time.sleep(0.2)  # the port may still be held for a moment

    def stop(self):
        if self.popen and self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self.popen = None

    def up(self):
        return self.popen is not None and self.popen.poll() is None

    def control(self, query):
        """POSTs /control/mode?query; returns (status, body), or (None, reason)."""
        if self.tls:
            ctx = ssl.create_default_context(cafile=os.path.join(self.workdir, "ca.pem"))
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=5, context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request("POST", "/control/mode?" + query, body=b"",
                         headers={"Authorization": "Bearer " + API_KEY})
            res = conn.getresponse()
            return res.status, res.read().decode(errors="replace").strip()
        except (OSError, http.client.HTTPException) as e:
            return None, str(e)
        finally:
            conn.close()


class SoakError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# The checker: follows what the sink recorded


class Checker(threading.Thread):
    def __init__(self, path, seed):
        super().__init__(daemon=True)
        self.path, self.seed = path, seed
        self.lock = threading.Lock()
        self.offset, self.rest = 0, b""
        self.count = {"filter": bytearray(), "eve": bytearray()}  # per sequence, saturating
        self.events = {"filter": 0, "eve": 0}
        self.hostile = {"filter": 0, "eve": 0}
        self.pieces = []  # (source, seq or None, text)
        self.other = []  # events of no source, or of an EVE record that is no alert
        self.last_arrival = time.monotonic()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.3):
            self.poll()

    def poll(self):
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    data = f.read(64 << 20)
            except FileNotFoundError:
                return
            if not data:
                return
            self.offset += len(data)
            data = self.rest + data
            cut = data.rfind(b"\n") + 1
            self.rest = data[cut:]
            for raw in data[:cut].splitlines():
                self.take(raw)
            self.last_arrival = time.monotonic()

    def restart_file(self, keep_as):
        """Reads the file to its end and moves it away; only while the sink is down."""
        self.poll()
        with self.lock:
            os.replace(self.path, keep_as)
            self.offset, self.rest = 0, b""

    def mark(self, source, seq):
        c = self.count[source]
        if seq >= len(c):
            c.extend(bytes(seq + 65536 - len(c)))
        if c[seq] < 255:
            c[seq] += 1

    def take(self, raw):
        try:
            ev = json.loads(raw)
        except ValueError:
            self.other.append(("unparsable", raw[:200].decode(errors="replace")))
            return
        channel = ev.get("Channel")
        if channel == "OPNsenseFilter":
            self.events["filter"] += 1
            text = ev.get("FilterlogRaw", "")
            # A hostile line, or the head of one a crash cut before its mark was whole.
            if text.startswith(HOSTILE) or (text and HOSTILE.startswith(text)) or \
                    (text and not text.strip("\0")):
                self.hostile["filter"] += 1
                return
            m = FILTER_SEQ.search(text, 0, 120)
            if not m:
                self.pieces.append(("filter", None, text))
                return
            seq = int(m.group(1) or m.group(2))
            if text != filter_text(self.seed, seq):
                self.pieces.append(("filter", seq, text))
                return
            self.mark("filter", seq)
        elif channel == "Suricata":
            self.events["eve"] += 1
            title = ev.get("rule.title", "")
            if title.startswith(HOSTILE):
                self.hostile["eve"] += 1
                return
            seq = ev.get("signature_id")
            if not isinstance(seq, int) or seq < 0:
                self.pieces.append(("eve", None, raw[:300].decode(errors="replace")))
                return
            if not eve_is_alert(self.seed, seq):
                self.other.append(("non-alert shipped", raw[:300].decode(errors="replace")))
                return
            want = eve_alert_fields(self.seed, seq)
            if any(ev.get(k) != v for k, v in want.items()):
                self.pieces.append(("eve", seq, raw[:300].decode(errors="replace")))
                return
            self.mark("eve", seq)
        else:
            self.other.append(("no known Channel", raw[:200].decode(errors="replace")))


# ---------------------------------------------------------------------------------------------
# The soak


def fmt_t(t):
    return f"{t:7.2f}"


def mib(n):
    return n / (1 << 20)


class Soak:
    def __init__(self, args, seed, seconds, faults, workdir):
        self.args, self.seed, self.seconds, self.faults = args, seed, seconds, faults
        self.dir = workdir
        self.build = args.build
        choices = setup_choices(seed, args.tls)
        self.tls, self.layout0 = choices["tls"], choices["layout"]
        if "link-gaps" in faults:
            self.layout0 = "daily"  # the layout whose link these faults are about
        self.filter_layout = self.layout0  # as it is now: to-daily and to-plain change it
        self.batch_size, self.day = choices["batch_size"], choices["day"]
        self.log_lines = []  # (soak time, text) of every action but plain writes
        self.actions_file = open(os.path.join(workdir, "actions.log"), "w", buffering=1)
        self.counts = {}
        self.t0 = None
        self.heap, self.pushes = [], 0
        # The ledger
        self.files = {"filter": {}, "eve": {}}  # name -> LogFile, for the chain and the name
        self.all_files = []
        self.day_files = []
        self.next_fid = 1
        self.runs = {"filter": ([], []), "eve": ([], [])}  # first seqs, [epoch, run]
        self.written = {"filter": bytearray(), "eve": bytearray()}
        self.write_times = {"filter": (array("q"), array("d")), "eve": (array("q"), array("d"))}
        self.hostile_written = {"filter": [], "eve": []}
        self.cuts = {"filter": [], "eve": []}  # (seq, soak time, pause) of lines cut in two
        self.after_nul = {"filter": [], "eve": []}  # seqs of the lines right after a NUL run
        self.kept = 0  # rotations whose files are kept (held-bound)
        self.kept_files = []  # those still on disk, pruned at the next outage
        self.instances = []
        self.agent = None
        self.unexpected_exits = []
        self.state_blocked = False
        self.late_by = 0.0

    # -- logging

    def now(self):
        return time.monotonic() - self.t0

    def note(self, t, text, detail=False):
        """Logs an action; details (a writer's hostile lines, bursts, lines cut in two) go
        to actions.log only."""
        if not detail:
            self.log_lines.append((t, text))
        line = f"{fmt_t(t)} {text}"
        self.actions_file.write(line + "\n")
        if not detail and not self.args.quiet:
            print(line, flush=True)

    def count(self, key, n=1):
        self.counts[key] = self.counts.get(key, 0) + n

    # -- set-up

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def setup(self):
        for d in ("log/filter", "log/suricata", "state"):
            os.makedirs(self.path(d), exist_ok=True)
        if self.tls:
            make_certs(self.dir)
        self.filter_name = self.path("log/filter/latest.log")
        self.eve_name = self.path("log/suricata/eve.json")
        self.state_path = self.path("state/state.json")
        with open(self.state_path, "w") as f:
            f.write('{"filterlog_offset": 0, "suricata_offset": 0}\n')
        self.writers = {"filter": Writer(self, "filter", self.filter_name),
                        "eve": Writer(self, "eve", self.eve_name)}
        if self.layout0 == "daily":
            day = self.new_day_file(0.0, "start")
            self.point_link(day)
            self.writers["filter"].open(day)
        else:
            self.writers["filter"].open(self.new_file("filter", self.filter_name, 0.0, "start"))
        self.writers["eve"].open(self.new_file("eve", self.eve_name, 0.0, "start"))
        self.sink = SinkProc(os.path.join(self.build, "ingest-sink"), self.dir, self.tls)
        self.sink.start()
        self.sink_url = f"{'https' if self.tls else 'http'}://127.0.0.1:{self.sink.port}"
        config = {
            "server_url": self.sink_url, "api_key": API_KEY, "agent_id": f"soak-{self.seed}",
            "enable_filterlog": True, "filterlog_path": self.filter_name,
            "filterlog_skip_pass": False, "suricata_eve_path": self.eve_name,
            "batch_size": self.batch_size, "batch_interval_seconds": 1,
            "heartbeat_interval_seconds": 5, "max_line_bytes": MAX_LINE_BYTES,
        }
        if self.tls:
            config["ca_cert_path"] = self.path("ca.pem")
        self.config_path = self.path("agent.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f, indent=2)
        os.chmod(self.config_path, 0o600)
        self.checker = Checker(self.sink.out, self.seed)

    # -- files

    def new_file(self, source, path, t, why):
        f = LogFile(f"F{self.next_fid}", source, path, t, why)
        self.next_fid += 1
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.close(fd)
        f.ino = os.stat(path)
        self.all_files.append(f)
        if path.startswith(self.path("log/filter/filter_")):
            self.day_files.append(f)
        else:
            self.files[source][path] = f
        return f

    def new_day_file(self, t, why):
        self.day += datetime.timedelta(days=1)
        path = self.path(f"log/filter/filter_{self.day:%Y%m%d}.log")
        return self.new_file("filter", path, t, why)

    def point_link(self, day_file):
        tmp = self.filter_name + ".new"
        os.symlink(os.path.basename(day_file.path), tmp)
        os.replace(tmp, self.filter_name)  # replaces a regular file or the old link at once

    def gone_now(self, t, f, kind):
        """Records that the current epoch of `f` leaves the disk now."""
        inst = self.agent if self.agent and self.agent.stopped is None else None
        held, pos = False, 0
        if inst is not None:
            positions = held_positions(inst.pid, f.ino)
            held, pos = bool(positions), max(positions, default=0)
        g = Gone(t, kind, inst, held, pos)
        f.epoch.gone = g
        return g

    def delete(self, t, f, why):
        w = self.writers[f.source]
        if w.file is f:
            w.finish_line()
        g = self.gone_now(t, f, "deleted")
        os.unlink(f.path)
        f.deleted = True
        f.history.append((t, f"deleted ({why}); agent {self.agent_words(g)}"))
        self.note(t, f"  delete {os.path.relpath(f.path, self.dir)} [{f.fid}] "
                     f"agent {self.agent_words(g)}")
        if w.file is f:
            w.reopen(t, w.target or w.file)

    def agent_words(self, g):
        if g.instance is None:
            return "stopped"
        if g.kind == "deleted":
            return f"#{g.instance.number} {'held it' if g.held else 'had not opened it'}"
        return f"#{g.instance.number} had read {g.pos} bytes" if g.held else \
            f"#{g.instance.number} had not opened it"

    def shift_chain(self, t, name, why):
        """name.2 -> name.3 ... name -> name.0, the oldest deleted. Returns the file that was
        under the name."""
        files = self.files[self.source_of(name)]
        oldest = files.pop(f"{name}.{CHAIN - 1}", None)
        if oldest is not None:
            if isinstance(oldest, LogFile) and self.past_bound(oldest):
                # All files are kept while the agent may be past its bound of held files:
                # one deleted before its turn is a loss the bound accepts, not a fault.
                self.kept += 1
                self.rename(t, oldest, f"{name}.k{self.kept}", "kept while past the bound")
                self.kept_files.append(oldest)
            elif isinstance(oldest, LogFile):
                self.delete(t, oldest, "oldest of the chain")
            else:
                os.unlink(oldest)
        for i in range(CHAIN - 2, -1, -1):
            f = files.pop(f"{name}.{i}", None)
            if f is not None:
                self.rename(t, f, f"{name}.{i + 1}")
        current = files.pop(name, None)
        if current is not None:
            self.rename(t, current, f"{name}.0", why)
        return current

    def rename(self, t, f, to, why=None):
        source_files = self.files[self.source_of(to)]
        if isinstance(f, LogFile):
            os.rename(f.path, to)
            f.path = to
            if why:
                f.history.append((t, f"renamed to {os.path.basename(to)} ({why})"))
        else:  # a copy left by copy-and-truncate: not followed, not in the ledger
            os.rename(f, to)
            f = to
        source_files[to] = f

    def file_under_name(self, source):
        real = os.path.realpath(self.filter_name if source == "filter" else self.eve_name)
        f = next((f for f in reversed(self.all_files)
                  if not f.deleted and os.path.realpath(f.path) == real), None)
        if f is None:  # the name is missing for a moment: the newest file of the source
            f = next(f for f in reversed(self.all_files) if not f.deleted and f.source == source)
        return f

    def source_of(self, path):
        return "filter" if path.startswith(self.path("log/filter")) else "eve"

    def trim_day_files(self, t):
        live = [f for f in self.day_files if not f.deleted]
        for f in live[:-DAY_FILES_KEPT]:
            if f is not self.writers["filter"].file:
                self.delete(t, f, "an old day")

    # -- actions

    def push(self, t, kind, params, prio=5):
        self.pushes += 1
        heapq.heappush(self.heap, (t, prio, self.pushes, kind, params))

    def act(self, t, kind, p):
        getattr(self, "do_" + kind.replace("-", "_"))(t, p)

    def do_write(self, t, p):
        w = self.writers[p["source"]]
        if w.pending is not None:
            self.count(f"{p['source']} ticks skipped mid-line")
            return
        w.write(t, p)

    def do_finish_line(self, t, p):
        self.writers[p["source"]].finish_line()

    def do_writer_move(self, t, p):
        # Like syslogd on its signal: to the newest file, even when a later rotation came first.
        w = self.writers[p["source"]]
        if w.file is w.target:
            return
        w.reopen(t, w.target)
        self.note(t, f"  {p['source']} writer moves to {os.path.relpath(w.target.path, self.dir)}"
                     f" [{w.target.fid}]")

    def do_link_move(self, t, p):
        newest = self.day_files[-1]
        if not os.path.islink(self.filter_name):
            return  # back to a plain file meanwhile
        if os.path.realpath(self.filter_name) == os.path.realpath(newest.path):
            return
        self.point_link(newest)
        self.note(t, f"  filter latest.log re-pointed to {os.path.basename(newest.path)} "
                     f"[{newest.fid}]")

    def do_rotate(self, t, p):
        source, kind = p["source"], p["kind"]
        w = self.writers[source]
        name = self.filter_name if source == "filter" else self.eve_name
        self.count(f"rotation {source} {kind}")
        self.count("rotations")
        stopped = "" if self.agent and self.agent.stopped is None else " (agent stopped)"
        late_text = f" late {p['late']:.1f}s" if p.get("late") else ""
        self.note(t, f"rotate {source} {kind}{late_text}{stopped}")
        late = p.get("late", 0.0)
        if kind in ("rename", "rename-late"):
            self.shift_chain(t, name, kind)
            new = self.new_file(source, name, t, kind)
            w.target = new
            if kind == "rename":
                w.reopen(t, new)
            else:
                self.push(t + late, "writer-move", {"source": source, "to": new})
        elif kind == "copytruncate":
            owed = p.get("blocked", False)
            w.at_line_end(lambda: self.copy_truncate(t, name, owed))
        elif kind == "to-daily":
            self.filter_layout = "daily"
            self.shift_chain(t, name, kind)
            day = self.new_day_file(t, kind)
            self.point_link(day)
            w.target = day
            if late:
                self.push(t + late, "writer-move", {"source": source, "to": day})
            else:
                w.reopen(t, day)
        elif kind in ("day", "day-late-writer", "day-late-link"):
            day = self.new_day_file(t, kind)
            w.target = day
            if kind == "day-late-link":
                w.reopen(t, day)
                self.push(t + late, "link-move", {"to": day})
            else:
                self.point_link(day)
                if kind == "day":
                    w.reopen(t, day)
                else:
                    self.push(t + late, "writer-move", {"source": source, "to": day})
            self.trim_day_files(t)
        elif kind == "to-plain":
            self.filter_layout = "plain"
            tmp = name + ".new"
            plain = self.new_file(source, tmp, t, kind)
            self.files[source].pop(tmp)
            os.replace(tmp, name)
            plain.path = name
            self.files[source][name] = plain
            w.target = plain
            if late:
                self.push(t + late, "writer-move", {"source": source, "to": plain})
            else:
                w.reopen(t, plain)

    def do_crash(self, t, p):
        w = self.writers[p["source"]]
        w.at_line_end(lambda: w.crash(t, p["run"], p["cut"]))

    def do_clock_step(self, t, p):
        source, step = p["source"], p["step"]
        name = self.name_of(source)
        if os.path.islink(name) or not isinstance(self.files[source].get(name), LogFile):
            self.note(t, f"clock step {source}: {os.path.basename(name)} is no plain file; skipped")
            return
        self.count("clock steps")
        self.count("faults")
        self.note(t, f"clock step {source} {step / 3600:+.1f}h: stop, rotate, step, rotate, start")
        if self.agent is not None and self.agent.stopped is None:
            self.stop_agent(t, "TERM")
        self.do_rotate(t, {"source": source, "kind": "rename"})
        if step > 0:
            self.step_mtime(t, f"{name}.0", step)
        self.push(t + p["second"], "clock-rotate", {"source": source, "step": step}, prio=2)

    def do_clock_rotate(self, t, p):
        source, step = p["source"], p["step"]
        name = self.name_of(source)
        if os.path.islink(name) or not isinstance(self.files[source].get(name), LogFile):
            return
        self.do_rotate(t, {"source": source, "kind": "rename"})
        if step < 0:
            self.step_mtime(t, f"{name}.0", step)
        self.start_agent(t, "after a clock step")

    def step_mtime(self, t, path, step):
        f = self.files[self.source_of(path)].get(path)
        when = time.time() + step
        os.utime(path, (when, when))
        self.note(t, f"  {os.path.basename(path)} [{getattr(f, 'fid', 'copy')}] modified "
                     f"{step / 3600:+.1f}h from now")

    def name_of(self, source):
        return self.filter_name if source == "filter" else self.eve_name

    def do_rename_gap(self, t, p):
        source = p["source"]
        name = self.name_of(source)
        if os.path.islink(name) or not isinstance(self.files[source].get(name), LogFile):
            self.note(t, f"rename gap {source}: {os.path.basename(name)} is no plain file; skipped")
            return
        self.count("rename gaps")
        self.count("faults")
        self.count("rotations")
        self.note(t, f"rename gap {source}: stop, rename, start, new file in {p['gap']:.1f}s")
        if self.agent is not None and self.agent.stopped is None:
            self.stop_agent(t, "TERM")
        self.shift_chain(t, name, "rename gap")
        self.start_agent(t, "in the rename gap")
        self.push(t + p["gap"], "gap-close", {"source": source}, prio=2)

    def do_gap_close(self, t, p):
        source = p["source"]
        name = self.name_of(source)
        if os.path.lexists(name):
            return  # a rotation came first and made the name
        w = self.writers[source]
        new = self.new_file(source, name, t, "after the rename gap")
        w.target = new
        w.reopen(t, new)
        self.note(t, f"  {source} new {os.path.basename(name)} [{new.fid}] after the rename gap")

    def do_keep_rotate(self, t, p):
        source = p["source"]
        name = self.name_of(source)
        current = self.files[source].get(name)
        if os.path.islink(name) or not isinstance(current, LogFile):
            return
        self.files[source].pop(name)
        self.kept += 1
        self.rename(t, current, f"{name}.k{self.kept}", "a rotation kept while blocked")
        self.kept_files.append(current)
        new = self.new_file(source, name, t, "a rotation kept while blocked")
        w = self.writers[source]
        w.target = new
        w.reopen(t, new)
        self.count("rotations")
        self.count(f"rotation {source} kept")
        self.note(t, f"  rotate {source}: {os.path.basename(name)} [{current.fid}] kept as "
                     f".k{self.kept}", detail=True)

    def delivered_all(self, f):
        """Whether every deliverable line `f` holds now reached the sink."""
        with self.checker.lock:
            c = self.checker.count[f.source]
            for epoch in f.epochs[-1:]:
                for first, count, _ in epoch.runs:
                    for seq in range(first, first + count):
                        if deliverable(f.source, self.seed, seq) and \
                                (seq >= len(c) or c[seq] == 0):
                            return False
        return True

    def past_bound(self, f):
        """Whether the agent may still be past its bound of held files for f's source: kept
        files of it wait on disk, and f is not delivered yet."""
        return any(k.source == f.source and not k.deleted for k in self.kept_files) and \
            not self.delivered_all(f)

    def do_prune_kept(self, t, p):
        """Deletes the kept files that are delivered (or ten minutes old), as newsyslog
        deletes what passes its count."""
        keep = []
        for f in self.kept_files:
            if f.deleted or self.files[f.source].get(f.path) is not f:
                continue
            created = f.history[0][0]
            if not self.delivered_all(f) and t - created < 600:
                keep.append(f)
                continue
            self.files[f.source].pop(f.path)
            self.delete(t, f, "kept past the count")
        self.kept_files = keep

    def do_link_gap(self, t, p):
        kind, name = p["kind"], self.filter_name
        if not os.path.islink(name):
            self.note(t, f"link gap {kind}: latest.log is no link now; skipped")
            return
        self.count(f"link gap {kind}")
        self.count("faults")
        if kind == "lag":  # a new day's file, the link re-pointed only later
            self.do_rotate(t, {"source": "filter", "kind": "day-late-link", "late": p["gap"]})
            return
        self.note(t, f"link gap {kind}: latest.log removed for {p['gap']:.1f}s")
        if kind == "absent-at-start" and self.agent is not None and self.agent.stopped is None:
            self.stop_agent(t, "TERM")
        os.unlink(name)
        if kind == "absent-at-start":
            self.start_agent(t, "with latest.log absent")
        self.push(t + p["gap"], "link-restore", {}, prio=2)

    def do_link_restore(self, t, p):
        # Not when the layout became plain during the gap: the plain file, or its rename
        # gap, owns the name then.
        if self.filter_layout != "daily" or os.path.lexists(self.filter_name) or \
                not self.day_files:
            return
        newest = self.day_files[-1]
        self.point_link(newest)
        self.note(t, f"  latest.log back, at {os.path.basename(newest.path)} [{newest.fid}]")

    def copy_truncate(self, t, name, owed=False):
        source = self.source_of(name)
        f = self.files[source].get(name)
        if not isinstance(f, LogFile) or os.path.islink(name):
            self.note(t, f"  {os.path.basename(name)} is no plain file any more: no copy-truncate")
            return
        copy = name + ".copy"
        shutil.copyfile(name, copy)
        self.shift_chain_copy(t, name, copy)
        g = self.gone_now(t, f, "truncated")
        g.copy_owed = owed and g.instance is not None
        os.truncate(name, 0)
        if g.instance is not None:  # the read position after, in case the agent read on
            g.pos = max([g.pos] + held_positions(g.instance.pid, f.ino))
            g.held = g.held or g.pos > 0
        f.history.append((t, f"copied to {os.path.basename(name)}.0 and truncated at "
                             f"{f.epoch.size} bytes; agent {self.agent_words(g)}"))
        self.note(t, f"  {os.path.basename(name)} [{f.fid}] copied and truncated at "
                     f"{f.epoch.size} bytes; agent {self.agent_words(g)}")
        f.epochs.append(Epoch(f"{f.fid}#{len(f.epochs) + 1}"))

    def shift_chain_copy(self, t, name, copy):
        files = self.files[self.source_of(name)]
        current = files.pop(name)
        self.shift_chain(t, name, "copytruncate")
        files[name] = current
        os.rename(copy, f"{name}.0")
        files[f"{name}.0"] = f"{name}.0"

    def do_sink(self, t, p):
        kind = p["kind"]
        if kind not in ("up", "healthy"):
            self.count(f"sink {kind}")
        if kind == "down":
            self.count("faults")
            self.note(t, "sink down")
            self.sink.stop()
            if os.path.exists(self.sink.out) and os.path.getsize(self.sink.out) > (256 << 20):
                self.checker.restart_file(self.sink.out + ".1")
            return
        if kind == "up":
            self.note(t, "sink up again on its port")
            self.sink_up()
            return
        if not self.sink.up():
            self.note(t, f"sink {kind}: the sink is down, nothing to switch")
            return
        if kind == "healthy":
            query = "accept&delay-ms=0"
            if p["ends"] == "max-body":
                self.control(t, MAX_BODY_OFF, quiet=True)
        else:
            self.count("faults")
            query = {"refuse": lambda: f"refuse={p['status']}&delay-ms={p['delay']}",
                     "hang": lambda: "hang",
                     "delay": lambda: f"accept&delay-ms={p['delay']}",
                     "reset": lambda: "reset",
                     "lose-answer": lambda: "lose-answer",
                     "max-body": lambda: MAX_BODY_ON.format(p["bytes"])}[kind]()
        self.note(t, f"sink {kind if kind != 'healthy' else 'healthy (end of ' + p['ends'] + ')'}"
                     f": {query}")
        self.control(t, query)

    def control(self, t, query, quiet=False):
        status, body = self.sink.control(query)
        if status == 200:
            return
        if query.startswith(MAX_BODY_ON.split("=")[0]) and status == 400:
            if not self.sink.mode_unknown_noted:
                self.sink.mode_unknown_noted = True
                self.note(t, f"  the sink does not know {query} yet ({body}); 413 not injected")
            return
        if not quiet:
            self.note(t, f"  sink control {query}: {status} {body}")

    def sink_up(self):
        if not self.sink.up():
            self.sink.start()

    def do_agent_stop(self, t, p):
        a = self.agent
        if a is None or a.stopped is not None:
            self.note(t, f"agent SIG{p['how']}: not running")
            return
        self.count(f"agent SIG{p['how']}")
        self.count("faults")
        self.stop_agent(t, p["how"])

    def stop_agent(self, t, how, final=False):
        a = self.agent
        a.sample()
        a.stopped, a.how, a.final = t, how, final
        self.note(t, f"agent #{a.number} SIG{how} (pid {a.pid}, up {t - a.started:.1f}s)")
        a.popen.send_signal(signal.SIGTERM if how == "TERM" else signal.SIGKILL)

    def do_agent_start(self, t, p):
        self.start_agent(t, p.get("why", "after a pause"))

    def start_agent(self, t, why):
        a = self.agent
        if a is not None:
            if a.stopped is None:
                return
            try:
                a.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.note(t, f"  agent #{a.number} did not exit within 10 s of SIG{a.how}; KILL")
                self.count("agent slow to stop")
                a.popen.kill()
                a.popen.wait()
            self.reaped(a)
        number = len(self.instances) + 1
        log_path = self.path("agent.log")
        with open(log_path, "ab") as log:
            log.write(f"=== soak: agent #{number} starting at soak time {t:.2f}\n".encode())
            log.flush()
            popen = subprocess.Popen(
                [os.path.join(self.build, "opnsense-agent"), "-config", self.config_path,
                 "-state", self.state_path], stdout=log, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL, cwd=self.dir)
        a = Instance(number, popen, t)
        self.instances.append(a)
        self.agent = a
        self.count("agent starts")
        self.note(t, f"agent #{number} start ({why}) pid {a.pid}; saved: {self.saved_words()}")

    def saved_words(self):
        """The positions in the state file the agent starts from, with the files they name."""
        try:
            with open(self.state_path) as f:
                state = json.load(f)
        except (OSError, ValueError):
            return "no readable state file"
        words = []
        for source, key in (("filter", "filterlog"), ("eve", "suricata")):
            offset, ident = state.get(f"{key}_offset"), state.get(f"{key}_file") or {}
            fid = next((f.fid for f in reversed(self.all_files)
                        if f.ino is not None and f.ino.st_ino == ident.get("inode")), "?")
            words.append(f"{source} {fid if ident else '-'}@{offset}")
        return ", ".join(words)

    def reaped(self, a):
        if a.how == "exit":
            return  # noted when it was seen
        status = a.popen.returncode
        expected = {"TERM": 0, "KILL": -signal.SIGKILL}.get(a.how)
        if a.how == "TERM" and status == -signal.SIGTERM:
            expected = status  # stopped before its signal handling was in place
        if status != expected:
            self.unexpected_exits.append((a.stopped, a.number, status, a.how))

    def do_state_block(self, t, p):
        tmp = self.state_path + ".tmp"
        if os.path.isdir(tmp):
            return
        self.count("state blocked")
        self.count("faults")
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.mkdir(tmp)
        with open(os.path.join(tmp, "keep"), "w") as f:
            f.write("the state file cannot be saved while this directory is here\n")
        self.state_blocked = True
        self.note(t, "state unwritable (state.json.tmp is a directory)")

    def do_state_unblock(self, t, p):
        tmp = self.state_path + ".tmp"
        if os.path.isdir(tmp):
            shutil.rmtree(tmp)
        self.state_blocked = False
        self.note(t, "state writable again")

    def do_sample(self, t, p):
        a = self.agent
        if a is not None and a.popen.poll() is None:
            a.sample()
        elif a is not None and a.stopped is None:
            # Gone without being asked: a supervisor would start it again after a second.
            a.stopped, a.how = t, "exit"
            self.unexpected_exits.append((t, a.number, a.popen.returncode, None))
            self.note(t, f"agent #{a.number} EXITED by itself, status {a.popen.returncode}")
            self.push(t + 1.0, "agent-start", {"why": "after its own exit"}, prio=1)
        if self.sink.popen is not None and self.sink.popen.poll() is not None:
            self.note(t, f"sink EXITED by itself, status {self.sink.popen.returncode}; "
                         f"started again")
            self.count("sink exits")
            self.sink.popen = None
            self.sink_up()

    # -- the run

    def schedule(self):
        return make_streams(self.seed, self.seconds, self.faults, self.layout0)

    def run(self):
        self.setup()
        self.t0 = time.monotonic()
        self.checker.start()
        self.start_agent(0.0, "first start")
        digest = hashlib.sha1()
        k = 0.0
        while k < self.seconds:
            self.push(k, "sample", None, prio=0)
            k += SAMPLE_PERIOD
        # The schedule's actions, and the heap's follow-ups they push (the rest of a line cut
        # in two, a late writer's move...); on a tie the follow-up goes first.
        stream = merged(self.schedule())
        nxt = next(stream, None)
        while True:
            if self.heap and (nxt is None or self.heap[0][0] <= nxt[0]):
                if self.heap[0][0] >= self.seconds:
                    break  # the finale makes the moves still due
                t, _, _, kind, params = heapq.heappop(self.heap)
            elif nxt is not None and nxt[0] < self.seconds:
                t, kind, params = nxt
                nxt = next(stream, None)
                digest.update(f"{t:.3f} {kind} {sorted(params.items())}\n".encode())
            else:
                break
            self.wait_until(t)
            self.act(t, kind, params)
        self.schedule_digest = digest.hexdigest()[:16]
        self.finale()

    def wait_until(self, t):
        ahead = t - self.now()
        if ahead > 0:
            time.sleep(ahead)
        else:
            self.late_by = max(self.late_by, -ahead)

    def finale(self):
        t = self.now()
        self.note(t, "end of faults: writers finish their lines, sink healthy, state writable, "
                     "agent running")
        # Lines caught mid-write are finished and moves still due are made, in their order.
        due = sorted(x for x in self.heap if x[3] in ("finish-line", "writer-move", "link-move",
                                                      "gap-close", "link-restore",
                                                      "clock-rotate"))
        self.heap = []
        for item in due:
            self.act(t, item[3], item[4])
        for w in self.writers.values():
            w.finish_line()
        self.sink_up()
        self.control(t, "accept&delay-ms=0")
        if "sink max-body" in self.counts:
            self.control(t, MAX_BODY_OFF, quiet=True)
        if self.state_blocked:
            self.do_state_unblock(t, None)
        if self.agent is None or self.agent.stopped is not None:
            self.start_agent(t, "for the end")
        for w in self.writers.values():
            w.close()
        self.drain()

    def outstanding(self):
        """Deliverable lines written and not yet delivered (before any excuse)."""
        total = 0
        with self.checker.lock:
            for s in ("filter", "eve"):
                w, c = self.written[s], self.checker.count[s]
                seen = bytes(c[: len(w)]).translate(SEEN) + bytes(max(0, len(w) - len(c)))
                total += w.count(1) - bit_and_count(w, seen)
        return total

    def retries_end(self):
        """When the last retry the agent has announced is due (wall clock), or 0. The agent
        logs each failed send with its pause ("retrying in 1m0s"); a retry may then take up
        to the 15 s request limit."""
        try:
            with open(self.path("agent.log"), "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            return 0
        last = 0
        for m in RETRY.finditer(text):
            at = time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
            pause = float(m.group(3) or 0) * 60 + float(m.group(4) or 0) + \
                float(m.group(5) or 0) / 1000
            last = max(last, at + 1 + pause + 15)
        return last

    def drain(self):
        """Waits until every deliverable line has arrived, or nothing has arrived for a while
        and no retry the agent announced is still due."""
        start = time.monotonic()
        last_check = 0
        while True:
            time.sleep(0.5)
            self.do_sample(self.now(), None)
            if self.heap:  # an agent that exited by itself: start it again now
                self.heap = []
                time.sleep(1.0)
                self.start_agent(self.now(), "after its own exit")
            # Quiet since the drain began at the earliest: the agent started for it may have
            # been stopped, or the sink refusing, for longer than the quiet time before.
            since = time.monotonic() - max(self.checker.last_arrival, start)
            if time.monotonic() - last_check >= 2.0:
                last_check = time.monotonic()
                left = self.outstanding()
                if left == 0:
                    break
                if not self.classify(final=False)["failing"]:
                    break  # only lines no reader can get any more
            retries_due = self.retries_end() - time.time()
            if since >= self.args.quiet_seconds and retries_due < 0:
                break
            if time.monotonic() - start >= self.args.max_drain_seconds:
                self.note(self.now(), f"the wait for delivery ends after "
                                      f"{self.args.max_drain_seconds:.0f}s")
                break
        self.drained_in = time.monotonic() - start
        time.sleep(1.0)  # a last batch on its way
        self.checker.poll()
        t = self.now()
        a = self.agent
        if a is not None and a.stopped is None:
            self.stop_agent(t, "TERM", final=True)
            try:
                a.popen.wait(10)
            except subprocess.TimeoutExpired:
                a.popen.kill()
                a.popen.wait()
                self.count("agent slow to stop")
            self.reaped(a)
        self.checker.stopping.set()
        self.checker.join()
        self.checker.poll()
        self.sink.stop()

    # -- the verdict

    def locate(self, source, seqs):
        """For each sequence number: (epoch, LogFile, start, end) of its line."""
        firsts, entries = self.runs[source]
        by_run = {}
        for seq in seqs:
            i = bisect.bisect_right(firsts, seq) - 1
            by_run.setdefault(i, []).append(seq)
        out = {}
        for i, wanted in by_run.items():
            f, epoch, run = entries[i]
            pos, s = run[2], run[0]
            for seq in sorted(wanted):
                while s < seq:
                    pos += len(line_bytes(source, self.seed, s))
                    s += 1
                out[seq] = (epoch, f, pos, pos + len(line_bytes(source, self.seed, seq)))
        return out

    def missing_seqs(self, source):
        w, c = self.written[source], self.checker.count[source]
        out = []
        step = 1 << 16
        for base in range(0, len(w), step):
            ww = w[base: base + step]
            cc = bytes(c[base: base + step]).translate(SEEN)
            cc += bytes(len(ww) - len(cc))
            if ww.count(1) == bit_and_count(ww, cc):
                continue
            for i, x in enumerate(ww):
                if x == 1 and cc[i] == 0:
                    out.append(base + i)
        return out

    def classify(self, final=True):
        """Sorts the missing lines into failing and excused, with a reason each."""
        result = {"failing": {}, "excused": {}, "ranges": []}
        with self.checker.lock:
            for source in ("filter", "eve"):
                seqs = self.missing_seqs(source)
                where = self.locate(source, seqs)
                for seq in seqs:
                    epoch, f, start, end = where[seq]
                    # A file never under the configured name (a day's file the link did
                    # not reach yet) is followed beside it all the same: no excuse of its own.
                    ok, why = self.excuse(epoch, end)
                    bucket = result["excused" if ok else "failing"]
                    bucket[(source, why)] = bucket.get((source, why), 0) + 1
                    if final:  # one range per file content and reason
                        r = result["ranges"]
                        if r and r[-1]["source"] == source and r[-1]["epoch"] is epoch and \
                                r[-1]["why"] == why:
                            r[-1]["last"] = seq
                            r[-1]["n"] += 1
                        else:
                            r.append({"source": source, "first": seq, "last": seq, "n": 1,
                                      "epoch": epoch, "file": f, "why": why, "ok": ok})
        return result

    def excuse(self, epoch, end):
        g = epoch.gone
        if g is None:
            return False, "still on disk, never delivered"
        what = "deleted" if g.kind == "deleted" else "truncated"
        if g.instance is None:
            return True, f"{what} while the agent was stopped"
        inst = g.instance
        stopped_after = inst.stopped is not None and not inst.final
        if g.kind == "deleted":
            if not g.held:
                return False, "deleted while the agent ran without having opened it"
            if stopped_after:
                return True, "deleted while held open; the agent was stopped before finishing it"
            return False, "deleted while held open (still readable), never delivered"
        if end > g.pos:
            if g.copy_owed and not stopped_after:
                return False, "truncated while blocked before the agent had read it; in the copy"
            return True, "truncated before the agent had read it"
        if stopped_after:
            return True, "read before the truncation; the agent was stopped before delivery"
        return False, "read before the truncation, never delivered"

    def classify_pieces(self):
        """Pieces of lines, each failing or cut by a truncation at the agent's read position."""
        failing, excused = [], []
        for source, seq, text in self.checker.pieces:
            if source == "filter" and seq is not None and seq < len(self.written["filter"]):
                epoch, f, start, end = self.locate("filter", [seq])[seq]
                g = epoch.gone
                if g is not None and g.kind == "truncated" and start < g.pos < end and \
                        text == filter_text(self.seed, seq)[: g.pos - start]:
                    excused.append((source, seq, text, f))
                    continue
                failing.append((source, seq, text, f))
            elif source == "filter" and seq is None and (cut := self.cut_head(text)):
                excused.append((source, cut[0], text, cut[1]))
            else:
                failing.append((source, seq, text, None))
        return failing, excused

    def cut_head(self, text):
        """(seq, LogFile) of the filter line whose head `text` is, cut by a truncation at the
        agent's read position before its number was written; None when no truncation did."""
        for f, epoch, run in self.runs["filter"][1]:
            g = epoch.gone
            if g is None or g.kind != "truncated" or not run[2] < g.pos:
                continue
            pos = run[2]
            for seq in range(run[0], run[0] + run[1]):
                end = pos + len(line_bytes("filter", self.seed, seq))
                if pos < g.pos < end:
                    if filter_text(self.seed, seq)[: g.pos - pos] == text:
                        return seq, f
                    break
                if end >= g.pos:
                    break
                pos = end
        return None

    def context(self, rng):
        """The actions around a missing range: the file's history, then what happened from a
        few seconds before its first line was written until a while after its last."""
        source, epoch, f = rng["source"], rng["epoch"], rng["file"]
        seqs, times = self.write_times[source]
        t_first = times[max(0, bisect.bisect_right(seqs, rng["first"]) - 1)]
        t_last = times[max(0, bisect.bisect_right(seqs, rng["last"]) - 1)]
        lines = [f"      file {f.fid} ({epoch.key}): " + "; ".join(
            f"{fmt_t(t).strip()}s {h}" for t, h in f.history)]
        lines.append(f"      lines written {t_first:.2f}s-{t_last:.2f}s; actions around them:")
        lo, hi = t_first - 4.0, t_last + 10.0
        if epoch.gone is not None:
            hi = max(hi, epoch.gone.t + 2.0)
        shown = [x for x in self.log_lines if lo <= x[0] <= hi]
        shown += [(t, f"  {source} line {seq} was written in two parts, {pause:.2f}s apart")
                  for seq, t, pause in self.cuts[source] if rng["first"] <= seq <= rng["last"]]
        shown.sort(key=lambda x: x[0])
        for t, text in shown[:40]:
            lines.append(f"        {fmt_t(t)} {text.strip()}")
        if len(shown) > 40:
            lines.append(f"        ... {len(shown) - 40} more in actions.log")
        return lines

    def report(self):
        c = self.checker
        verdict = self.classify(final=True)
        pieces, cut_pieces = self.classify_pieces()
        out = []
        agent_lines = self.agent_log_findings()
        peak_hwm = max((a.hwm for a in self.instances), default=0)
        peak_rss = max((a.rss for a in self.instances), default=0)
        peak_threads = max((a.threads for a in self.instances), default=0)
        failing = sum(verdict["failing"].values())
        rss_over = self.args.max_rss_mib and mib(peak_hwm) > self.args.max_rss_mib
        failed = failing or pieces or self.unexpected_exits or c.other or rss_over
        out.append(f"== fault soak seed={self.seed} seconds={self.seconds:g} "
                   f"faults={','.join(sorted(self.faults)) or 'none'} "
                   f"tls={'on' if self.tls else 'off'} filter layout at start={self.layout0} "
                   f"batch_size={self.batch_size} schedule={self.schedule_digest}: "
                   f"{'FAIL' if failed else 'PASS'}")
        out.append(f"{'source':<7} {'written':>9} {'delivered':>9} {'missing':>8} {'excused':>8} "
                   f"{'dups':>7} {'pieces':>6} {'hostile':>7} {'events':>9}")
        total_lines = total_dups = 0
        for s in ("filter", "eve"):
            written = self.written[s].count(1)
            seen = bytes(c.count[s][: len(self.written[s])]).translate(SEEN)
            seen += bytes(len(self.written[s]) - len(seen))
            delivered = bit_and_count(self.written[s], seen)
            miss = sum(n for (src, _), n in verdict["failing"].items() if src == s)
            exc = sum(n for (src, _), n in verdict["excused"].items() if src == s)
            dups = sum(c.count[s]) - delivered  # numbered events beyond the first of each line
            npieces = sum(1 for p in pieces if p[0] == s)
            out.append(f"{s:<7} {written:>9} {delivered:>9} {miss:>8} {exc:>8} {dups:>7} "
                       f"{npieces:>6} {len(self.hostile_written[s]):>7} {c.events[s]:>9}")
            total_lines += written
            total_dups += dups
        out.append(f"figures: scenario {self.seconds:g}s, rotations "
                   f"{self.counts.get('rotations', 0)}, restarts {max(0, len(self.instances) - 1)}"
                   f", kills {self.counts.get('agent SIGKILL', 0)}, faults "
                   f"{self.counts.get('faults', 0)}, lines {total_lines}, missing {failing}, "
                   f"duplicates {total_dups}, peak RSS {mib(peak_hwm):.1f} MiB, peak threads "
                   f"{peak_threads}")
        kinds = ", ".join(f"{k} {v}" for k, v in sorted(self.counts.items()))
        out.append(f"actions: {kinds}")
        if any(self.after_nul.values()):
            words = []
            for s in ("filter", "eve"):
                w, cnt = self.written[s], c.count[s]
                due = [q for q in self.after_nul[s] if q < len(w) and w[q]]
                got = sum(1 for q in due if q < len(cnt) and cnt[q])
                words.append(f"{s} {got} of {len(due)}")
            out.append(f"deliverable records right after a NUL run, delivered: {', '.join(words)}")
        out.append(f"agent: {len(self.instances)} runs, peak RSS {mib(peak_hwm):.1f} MiB (VmHWM; "
                   f"sampled VmRSS {mib(peak_rss):.1f}), peak threads {peak_threads}; "
                   f"drain {self.drained_in:.1f}s; soak clock late by up to {self.late_by:.2f}s; "
                   f"events of hostile lines: filter {c.hostile['filter']}, eve {c.hostile['eve']}")
        for (s, why), n in sorted(verdict["failing"].items()):
            out.append(f"MISSING {s}: {n} lines {why}")
        for (s, why), n in sorted(verdict["excused"].items()):
            out.append(f"excused {s}: {n} lines {why}")
        for s, seq, text, f in pieces[:20]:
            out.append(f"PIECE {s}: {piece_words(seq, text, f)}: {text[:120]!r}")
        if len(pieces) > 20:
            out.append(f"PIECE ... {len(pieces) - 20} more")
        for s, seq, text, f in cut_pieces:
            out.append(f"piece at a truncation (reported apart) {s} seq {seq} in {f.fid}: "
                       f"{len(text)} bytes")
        for kind, text in c.other[:10]:
            out.append(f"UNEXPECTED EVENT ({kind}): {text[:160]!r}")
        for t, number, status, how in self.unexpected_exits:
            out.append(f"AGENT #{number} exit status {status} "
                       f"{'after SIG' + how if how else 'unasked'} at {t:.2f}s")
        if rss_over:
            out.append(f"MEMORY: peak {mib(peak_hwm):.1f} MiB over {self.args.max_rss_mib} MiB")
        out += agent_lines
        failing_ranges = [r for r in verdict["ranges"] if not r["ok"]]
        for r in failing_ranges[:12]:
            out.append(f"  missing {r['source']} seq {r['first']}-{r['last']} ({r['n']} lines): "
                       f"{r['why']}")
            out += self.context(r)
        if len(failing_ranges) > 12:
            out.append(f"  ... {len(failing_ranges) - 12} more missing ranges")
        tls = f" --tls {self.args.tls}" if self.args.tls != "seed" else ""
        out.append(f"replay: python3 tools/fault_soak.py --seed {self.seed} "
                   f"--seconds {self.seconds:g} --faults {','.join(sorted(self.faults)) or 'none'}"
                   f"{tls}  (files: {self.dir})")
        return failed, out

    def agent_log_findings(self):
        try:
            with open(self.path("agent.log"), "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            return []
        findings = []
        sends = text.count("send failed (")
        beats = text.count("heartbeat failed:")
        findings.append(f"agent log: {sends} send failures, {beats} heartbeat failures")
        for line in text.splitlines():
            body = line[20:] if len(line) > 20 and line[4] == "/" else line
            if body.startswith(("filterlog:", "suricata:", "config error", "client error")):
                findings.append(f"AGENT SAYS: {line[:200]}")
        return findings[:30]


def piece_words(seq, text, f):
    if seq is not None:
        return f"{len(text)} bytes of line {seq} (in {f.fid if f else '?'})"
    if text and not text.strip("L"):
        return f"{len(text)} bytes from the middle or end of a long hostile line"
    if text.startswith(("<134>1 ", "May  1 ")):
        return f"the first {len(text)} bytes of a line, cut before its number ended"
    return f"{len(text)} bytes from the middle or end of a line"


SEEN = bytes([0] + [1] * 255)
RETRY = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) send failed .*?retrying in "
                   r"((?:(\d+)m)?(?:([\d.]+)s)?|([\d.]+)ms):", re.M)


def bit_and_count(a, b):
    """How many positions hold 1 in both 0/1 byte strings of equal length."""
    both = int.from_bytes(a, "little") & int.from_bytes(b, "little")
    return both.bit_count() if hasattr(both, "bit_count") else bin(both).count("1")


class Writer:
    """One process appending to one log (syslogd, or Suricata), by a descriptor that a rename
    does not move; it moves to another file only between lines."""

    def __init__(self, soak, source, name):
        self.soak, self.source, self.name = soak, source, name
        self.fd, self.file, self.target = -1, None, None
        self.next_seq = 0
        self.pending = None  # (seq, remaining bytes) of a line caught mid-write
        self.after_line = []
        self.hostile_id = 0
        self.run_end = -1  # where the last numbered line ended

    def open(self, f):
        if self.fd >= 0:
            os.close(self.fd)
        self.fd = os.open(f.path, os.O_WRONLY | os.O_APPEND)
        self.file = f
        self.target = f

    def reopen(self, t, f):
        if self.pending is not None:
            self.after_line.append(lambda: self.reopen(t, f))
            return
        target = self.target
        self.open(f if not f.deleted else self.soak.file_under_name(self.source))
        self.target = target if not target.deleted else self.file

    def at_line_end(self, fn):
        if self.pending is None:
            fn()
        else:
            self.after_line.append(fn)

    def put(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.fd, view)
            view = view[n:]
        self.file.epoch.size += len(data)

    def record(self, seq, start):
        """Notes where line `seq` lies; a run of lines back to back grows by one."""
        ep = self.file.epoch
        firsts, entries = self.soak.runs[self.source]
        if entries:
            f, e, run = entries[-1]
            if e is ep and run[0] + run[1] == seq and self.run_end == start:
                run[1] += 1
                return
        run = [seq, 1, start]
        firsts.append(seq)
        entries.append((self.file, ep, run))
        ep.runs.append(run)  # the same list: what a file holds, without a search

    def complete(self, seq, end):
        self.run_end = end
        w = self.soak.written[self.source]
        if seq >= len(w):
            w.extend(bytes(seq + 65536 - len(w)))
        if deliverable(self.source, self.soak.seed, seq):
            w[seq] = 1

    def write(self, t, p):
        seed, source = self.soak.seed, self.source
        n = p.get("n", 0)
        if "hostile" in p:  # before the numbered lines, so that their run starts after it
            kind, size = p["hostile"]
            self.hostile_id += 1
            line = hostile_line(source, self.hostile_id, kind, size)
            self.soak.hostile_written[source].append((self.hostile_id, kind, len(line),
                                                      self.file.fid))
            self.soak.note(t, f"  {source} hostile line #{self.hostile_id}: {kind}, "
                              f"{len(line)} bytes", detail=True)
            self.put(line)
        chunks = []
        pos = self.file.epoch.size
        first = self.next_seq
        seqs, times = self.soak.write_times[source]
        if n:
            seqs.append(first)
            times.append(t)
        for seq in range(first, first + n):
            data = line_bytes(source, seed, seq)
            self.record(seq, pos)
            pos += len(data)
            self.complete(seq, pos)
            chunks.append(data)
        self.next_seq += n
        blob = b"".join(chunks)
        if p.get("burst"):
            self.soak.note(t, f"  {source} burst of {n} lines", detail=True)
        if "split" in p and n:
            frac, pause = p["split"]
            last = line_bytes(source, seed, first + n - 1)
            cut = max(1, min(len(last) - 1, int(len(last) * frac)))
            # The last line goes out in two writes; until the second it is not complete.
            w = self.soak.written[source]
            if deliverable(source, seed, first + n - 1):
                w[first + n - 1] = 0
            self.put(blob[: len(blob) - len(last) + cut])
            self.pending = (first + n - 1, last[cut:])
            self.soak.push(t + pause, "finish-line", {"source": source}, prio=2)
            self.soak.note(t, f"  {source} line {first + n - 1} cut after {cut} of {len(last)} "
                              f"bytes for {pause:.2f}s", detail=True)
            self.soak.cuts[source].append((first + n - 1, t, pause))
            return
        if blob:
            self.put(blob)

    def crash(self, t, run, cut):
        """Zeros where the last writes were, as a power cut leaves them (the file's size
        reached the disk, its data did not), after the head of a marked line when `cut`."""
        self.hostile_id += 1
        head = hostile_line(self.source, self.hostile_id, "long", 400)[:cut] if cut else b""
        if head:
            self.put(head)
        size = os.fstat(self.fd).st_size
        os.ftruncate(self.fd, size + run)
        self.file.epoch.size += run
        self.soak.hostile_written[self.source].append((self.hostile_id, "crash", len(head) + run,
                                                       self.file.fid))
        self.soak.after_nul[self.source].append(self.next_seq)
        self.soak.count("crashes")
        self.soak.count("faults")
        self.soak.note(t, f"crash {self.source} [{self.file.fid}]: {run} NUL bytes"
                          f"{f' after {cut} bytes of a line' if cut else ''}")

    def finish_line(self):
        if self.pending is None:
            return
        seq, rest = self.pending
        self.pending = None
        self.put(rest)
        if deliverable(self.source, self.soak.seed, seq):
            self.soak.written[self.source][seq] = 1
        todo, self.after_line = self.after_line, []
        for fn in todo:
            fn()

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def make_certs(d):
    """A CA and a certificate for 127.0.0.1 that it signed, for the sink's HTTPS."""
    def run(*args):
        subprocess.run(args, cwd=d, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=fault soak CA")
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext")


def parse_faults(text):
    faults = set()
    for word in text.split(","):
        word = word.strip()
        if not word:
            continue
        if word == "all":
            faults |= set(FAULT_KINDS)
        elif word == "none":
            faults = set()
        elif word.startswith("-") and word[1:] in FAULT_KINDS:
            faults.discard(word[1:])
        elif word in FAULT_KINDS:
            faults.add(word)
        else:
            raise SystemExit(f"fault_soak: unknown fault kind {word!r} (kinds: all, none, "
                             f"{', '.join(FAULT_KINDS)}, or -KIND to leave one out)")
    return faults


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
        for a in soak.instances:
            if a.popen.poll() is None:
                a.popen.kill()
        if getattr(soak, "sink", None):
            soak.sink.stop()
        raise
    failed, lines = soak.report()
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


if __name__ == "__main__":
    sys.exit(main())
