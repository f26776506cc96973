"""The verdict: what the sink recorded, set against the ledger of what was written, and which
losses do not fail a run.

What counts as missing: a deliverable line the sink never accepted. Lines whose bytes left the
disk where no reader could get them are reported apart, not as failures: the file was deleted or
truncated while the agent was stopped; copy-and-truncate removed lines the agent had not read
yet (its read position comes from /proc/PID/fdinfo at the truncation); or the agent had read
them, or held the deleted file open, and was then stopped before delivering. A piece of a line
that copy-and-truncate cut at the agent's read position is reported apart too. Everything else
(lines still on disk, or in a file deleted while the agent ran without having opened it) fails
the run, and so does an event built from a piece of a line or one the soak cannot place. No
excuse covers a file of the day faults (a link lag's days, the files the writer went back to or
left, a future-dated day): the world keeps such a file until its lines are delivered. An event
built from a line of a file never to be read (its mark names the file) fails the run.
"""

import bisect
import json
import os
import threading
import time

from soak.lines import (FILTER_SEQ, HOSTILE, NEVER_MARK, eve_alert_fields, eve_is_alert,
                        filter_text, line_bytes)
from soak.schedule import fmt_t

SEEN = bytes([0] + [1] * 255)


def bit_and_count(a, b):
    """How many positions hold 1 in both 0/1 byte strings of equal length."""
    both = int.from_bytes(a, "little") & int.from_bytes(b, "little")
    return both.bit_count() if hasattr(both, "bit_count") else bin(both).count("1")


def mib(n):
    return n / (1 << 20)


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
        self.never = {}  # file never to be read -> events built from its lines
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
        if b"SOAK-NEVER[" in raw:
            m = NEVER_MARK.search(raw)
            name = m.group(1).decode(errors="replace") if m else "?"
            self.never[name] = self.never.get(name, 0) + 1
            return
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


def excuse(epoch, end, strict=None):
    """Whether a missing line, ending at `end` in the file content `epoch`, does not fail the
    run, and why. A file of the day layout's faults (`strict` says which) is never excused:
    the soak keeps it until its lines are delivered, so none of its lines is out of reach."""
    ok, why = excuse_of(epoch, end)
    if ok and strict:
        return False, f"{why}, in a file {strict}: no excuse"
    if strict and not ok:
        return False, f"{why} (a file {strict})"
    return ok, why


def excuse_of(epoch, end):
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


class Verdict:
    """Which deliverable lines the sink lacks, where each lay, and whether an excuse covers it."""

    def __init__(self, seed, world, checker):
        self.seed, self.world, self.checker = seed, world, checker

    def outstanding(self):
        """Deliverable lines written and not yet delivered (before any excuse)."""
        total = 0
        with self.checker.lock:
            for s in ("filter", "eve"):
                w, c = self.world.written[s], self.checker.count[s]
                seen = bytes(c[: len(w)]).translate(SEEN) + bytes(max(0, len(w) - len(c)))
                total += w.count(1) - bit_and_count(w, seen)
        return total

    def locate(self, source, seqs):
        """For each sequence number: (epoch, LogFile, start, end) of its line."""
        firsts, entries = self.world.runs[source]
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
        w, c = self.world.written[source], self.checker.count[source]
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
                    ok, why = excuse(epoch, end, f.strict)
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

    def classify_pieces(self):
        """Pieces of lines, each failing or cut by a truncation at the agent's read position."""
        failing, excused = [], []
        for source, seq, text in self.checker.pieces:
            if source == "filter" and seq is not None and seq < len(self.world.written["filter"]):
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
        for f, epoch, run in self.world.runs["filter"][1]:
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


def fails(classified, pieces, other, never=None):
    """Whether the lines fail a run: a missing line no excuse covers, an event built from a piece
    of a line, an event the soak cannot place, or one from a file never to be read."""
    return bool(sum(classified["failing"].values()) or pieces or other or never)


def context(soak, rng):
    """The actions around a missing range: the file's history, then what happened from a
    few seconds before its first line was written until a while after its last."""
    source, epoch, f = rng["source"], rng["epoch"], rng["file"]
    seqs, times = soak.world.write_times[source]
    t_first = times[max(0, bisect.bisect_right(seqs, rng["first"]) - 1)]
    t_last = times[max(0, bisect.bisect_right(seqs, rng["last"]) - 1)]
    lines = [f"      file {f.fid} ({epoch.key}): " + "; ".join(
        f"{fmt_t(t).strip()}s {h}" for t, h in f.history)]
    lines.append(f"      lines written {t_first:.2f}s-{t_last:.2f}s; actions around them:")
    lo, hi = t_first - 4.0, t_last + 10.0
    if epoch.gone is not None:
        hi = max(hi, epoch.gone.t + 2.0)
    shown = [x for x in soak.log_lines if lo <= x[0] <= hi]
    shown += [(t, f"  {source} line {seq} was written in two parts, {pause:.2f}s apart")
              for seq, t, pause in soak.world.cuts[source] if rng["first"] <= seq <= rng["last"]]
    shown.sort(key=lambda x: x[0])
    for t, text in shown[:40]:
        lines.append(f"        {fmt_t(t)} {text.strip()}")
    if len(shown) > 40:
        lines.append(f"        ... {len(shown) - 40} more in actions.log")
    return lines


def report(soak):
    """The report of a run that has ended: (whether it failed, its lines)."""
    c = soak.checker
    verdict = soak.verdict.classify(final=True)
    pieces, cut_pieces = soak.verdict.classify_pieces()
    out = []
    agent_lines = soak.agent.log_findings()
    peak_hwm = max((a.hwm for a in soak.agent.instances), default=0)
    peak_rss = max((a.rss for a in soak.agent.instances), default=0)
    peak_threads = max((a.threads for a in soak.agent.instances), default=0)
    failing = sum(verdict["failing"].values())
    rss_over = soak.args.max_rss_mib and mib(peak_hwm) > soak.args.max_rss_mib
    failed = fails(verdict, pieces, c.other, c.never) or soak.agent.unexpected_exits or rss_over
    out.append(f"== fault soak seed={soak.seed} seconds={soak.seconds:g} "
               f"faults={','.join(sorted(soak.faults)) or 'none'} "
               f"tls={'on' if soak.tls else 'off'} filter layout at start={soak.layout0} "
               f"batch_size={soak.batch_size} schedule={soak.schedule_digest}: "
               f"{'FAIL' if failed else 'PASS'}")
    out.append(f"{'source':<7} {'written':>9} {'delivered':>9} {'missing':>8} {'excused':>8} "
               f"{'dups':>7} {'pieces':>6} {'hostile':>7} {'events':>9}")
    total_lines = total_dups = 0
    for s in ("filter", "eve"):
        written = soak.world.written[s].count(1)
        seen = bytes(c.count[s][: len(soak.world.written[s])]).translate(SEEN)
        seen += bytes(len(soak.world.written[s]) - len(seen))
        delivered = bit_and_count(soak.world.written[s], seen)
        miss = sum(n for (src, _), n in verdict["failing"].items() if src == s)
        exc = sum(n for (src, _), n in verdict["excused"].items() if src == s)
        dups = sum(c.count[s]) - delivered  # numbered events beyond the first of each line
        npieces = sum(1 for p in pieces if p[0] == s)
        out.append(f"{s:<7} {written:>9} {delivered:>9} {miss:>8} {exc:>8} {dups:>7} "
                   f"{npieces:>6} {len(soak.world.hostile_written[s]):>7} {c.events[s]:>9}")
        total_lines += written
        total_dups += dups
    restarts = max(0, len(soak.agent.instances) - 1)
    out.append(f"figures: scenario {soak.seconds:g}s, rotations "
               f"{soak.counts.get('rotations', 0)}, restarts {restarts}"
               f", kills {soak.counts.get('agent SIGKILL', 0)}, faults "
               f"{soak.counts.get('faults', 0)}, lines {total_lines}, missing {failing}, "
               f"duplicates {total_dups}, peak RSS {mib(peak_hwm):.1f} MiB, peak threads "
               f"{peak_threads}, never-read files read {len(c.never)}")
    kinds = ", ".join(f"{k} {v}" for k, v in sorted(soak.counts.items()))
    out.append(f"actions: {kinds}")
    if any(soak.world.after_nul.values()):
        words = []
        for s in ("filter", "eve"):
            w, cnt = soak.world.written[s], c.count[s]
            due = [q for q in soak.world.after_nul[s] if q < len(w) and w[q]]
            got = sum(1 for q in due if q < len(cnt) and cnt[q])
            words.append(f"{s} {got} of {len(due)}")
        out.append(f"deliverable records right after a NUL run, delivered: {', '.join(words)}")
    out.append(f"agent: {len(soak.agent.instances)} runs, peak RSS {mib(peak_hwm):.1f} MiB (VmHWM; "
               f"sampled VmRSS {mib(peak_rss):.1f}), peak threads {peak_threads}; "
               f"drain {soak.drained_in:.1f}s; soak clock late by up to {soak.late_by:.2f}s; "
               f"events of hostile lines: filter {c.hostile['filter']}, eve {c.hostile['eve']}")
    w = soak.world
    if w.strays or w.old_days or c.never:
        opened = sorted(os.path.basename(p) for p in w.strays_opened)
        out.append(f"files never to be read: {len(w.strays)} beside the logs (written "
                   f"{sum(w.strays.values())} times), {len(w.old_days)} old days left of "
                   f"{w.old_days_made}; found open by the agent: "
                   f"{', '.join(opened) or 'none'}")
    for name, n in sorted(c.never.items()):
        out.append(f"NEVER TO BE READ, SHIPPED: {n} events from {name}")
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
    for t, number, status, how in soak.agent.unexpected_exits:
        out.append(f"AGENT #{number} exit status {status} "
                   f"{'after SIG' + how if how else 'unasked'} at {t:.2f}s")
    if rss_over:
        out.append(f"MEMORY: peak {mib(peak_hwm):.1f} MiB over {soak.args.max_rss_mib} MiB")
    out += agent_lines
    failing_ranges = [r for r in verdict["ranges"] if not r["ok"]]
    for r in failing_ranges[:12]:
        out.append(f"  missing {r['source']} seq {r['first']}-{r['last']} ({r['n']} lines): "
                   f"{r['why']}")
        out += context(soak, r)
    if len(failing_ranges) > 12:
        out.append(f"  ... {len(failing_ranges) - 12} more missing ranges")
    tls = f" --tls {soak.args.tls}" if soak.args.tls != "seed" else ""
    out.append(f"replay: python3 tools/fault_soak.py --seed {soak.seed} "
               f"--seconds {soak.seconds:g} --faults {','.join(sorted(soak.faults)) or 'none'}"
               f"{tls}  (files: {soak.dir})")
    return failed, out


def piece_words(seq, text, f):
    if seq is not None:
        return f"{len(text)} bytes of line {seq} (in {f.fid if f else '?'})"
    if text and not text.strip("L"):
        return f"{len(text)} bytes from the middle or end of a long hostile line"
    if text.startswith(("<134>1 ", "May  1 ")):
        return f"the first {len(text)} bytes of a line, cut before its number ended"
    return f"{len(text)} bytes from the middle or end of a line"
