"""The world of files: the filter log and eve.json as the writers make them (appends, lines cut
in two, hostile lines, a crash's NUL run), their rotations (rename and a new file, with the
writer moving at once or late; copy-and-truncate; the per-day layout of the filter log behind
its symlink, and the moves between the layouts), and the ledger of where every numbered line
lies, file by file and content by content, with the moment each content left the disk and what
the agent held of it then.
"""

import datetime
import gzip
import io
import os
import random
import shutil
import tarfile
import time
from array import array

from soak.lines import deliverable, hostile_line, line_bytes, never_line
from soak.processes import held_positions

CHAIN = 4  # name.0 .. name.3, as newsyslog with a count of 4; kept files go on at name.4 ...
DAY_FILES_KEPT = 5
OLD_DAYS = (300, 600)  # day files already in the directory at the start (many-days)
# Files beside the logs that are not the log: another EVE output, backups and editors' files,
# compressed rotations. {day} is the day before the writer's.
STRAYS = {"eve": ("eve-tls.json", "eve.json~", "eve.json.bak", ".eve.json.swp", "eve.json.swp",
                  "eve.json.tmp", "eve.json.1.gz"),
          "filter": ("latest.log~", "latest.log.bak", "latest.log.1.Z", "filter_{day}.log.tgz",
                     "filter_{day}.log.bak")}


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
        # Why a loss of this file's lines is never excused (a day of a link lag, the file the
        # writer went back to, a future-dated day), or None; such a file is kept until its
        # lines are delivered, so none of them can leave the disk unread.
        self.strict = None
        self.ino = None  # os.stat of the file, to find it among the agent's descriptors

    @property
    def epoch(self):
        return self.epochs[-1]


class World:
    """The soak's log files and its ledger of their lines. `journal` logs and counts actions and
    takes follow-ups (note, count, push); `running` gives the agent instance running now, or
    None; `checker` says what the sink has accepted."""

    def __init__(self, root, seed, day, journal, running, checker, faults=()):
        self.dir, self.seed, self.day = root, seed, day
        self.faults = faults
        self.note, self.count, self.push = journal.note, journal.count, journal.push
        self.running, self.checker = running, checker
        self.filter_name = self.path("log/filter/latest.log")
        self.eve_name = self.path("log/suricata/eve.json")
        self.filter_layout = None  # as it is now: to-daily and to-plain change it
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
        self.kept_files = []  # rotations kept past the chain (held-bound), pruned at the next
        self.writers = {}
        self.link_at = None  # the day file latest.log names
        self.link_held = False  # a link lag: latest.log is not re-pointed until it ends
        self.quiet_until = -1.0  # no day changes of the rotation schedule before this
        self.future = None  # the latest future-dated day, while the soak's days are before it
        self.old_days = []  # paths of the day files there before the start (many-days)
        self.days_kept = DAY_FILES_KEPT
        self.old_days_made = 0
        self.strays = {}  # path of a file never to be read -> times it was written
        self.strays_opened = {}  # path -> samples that found the agent holding it open
        self.stray_serial = 0

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, layout):
        """The first files, in the filter log's layout at the start, and their writers."""
        self.filter_layout = layout
        self.writers = {"filter": Writer(self, "filter", self.filter_name),
                        "eve": Writer(self, "eve", self.eve_name)}
        if "many-days" in self.faults:
            self.make_old_days()
        if "strays" in self.faults:
            os.makedirs(self.path("strays-tmp"), exist_ok=True)
            for source, names in STRAYS.items():
                for i in range(len(names)):
                    self.write_stray(0.0, source, i, quiet=True)
        if layout == "daily":
            day = self.new_day_file(0.0, "start")
            self.point_link(day)
            self.writers["filter"].open(day)
        else:
            self.writers["filter"].open(self.new_file("filter", self.filter_name, 0.0, "start"))
        self.writers["eve"].open(self.new_file("eve", self.eve_name, 0.0, "start"))

    def fid_of_inode(self, inode):
        """The name the soak gives the file of that inode, or "?"."""
        return next((f.fid for f in reversed(self.all_files)
                     if f.ino is not None and f.ino.st_ino == inode), "?")

    def new_file(self, source, path, t, why):
        f = LogFile(f"F{self.next_fid}", source, path, t, why)
        self.next_fid += 1
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.close(fd)
        f.ino = os.stat(path)
        self.all_files.append(f)
        if path.startswith(self.path("log/filter/filter_")):
            self.day_files.append(f)
            f.strict = self.strict_now()
        else:
            self.files[source][path] = f
        return f

    def day_path(self, date):
        return self.path(f"log/filter/filter_{date:%Y%m%d}.log")

    def new_day_file(self, t, why, date=None):
        """The file of the next day (or of `date`); a future-dated day's file when the soak's
        days reach it, as syslog-ng appends to the file of the day it thinks it is."""
        if date is None:
            self.day += datetime.timedelta(days=1)
            date = self.day
        if self.future is not None and self.day >= self.future:
            self.future = None
        path = self.day_path(date)
        there = next((f for f in self.day_files if not f.deleted and f.path == path), None)
        if there is not None:
            there.history.append((t, f"written again ({why})"))
            return there
        return self.new_file("filter", path, t, why)

    def strict_now(self):
        if self.link_held:
            return "made during a link lag"
        if self.future is not None:
            return "made while latest.log named a future-dated day"
        return None

    def make_old_days(self):
        """Hundreds of days already kept, as OPNsense's "preserve logs" leaves them: each with
        a few lines marked never to be read (they are history from before the first start)."""
        rng = random.Random(f"{self.seed}:many-days")
        n = rng.randint(*OLD_DAYS)
        now = time.time()
        for i in range(n, 0, -1):
            date = self.day - datetime.timedelta(days=i)
            path = self.day_path(date)
            with open(path, "wb") as f:
                f.write(b"".join(never_line("filter", "old-day", k) for k in range(1 + i % 3)))
            os.utime(path, (now - i * 86400, now - i * 86400))
            self.old_days.append(path)
        self.days_kept = DAY_FILES_KEPT + n
        self.old_days_made = n
        self.note(0.0, f"{n} old day files in log/filter, "
                       f"{os.path.basename(self.old_days[0])} to "
                       f"{os.path.basename(self.old_days[-1])}")

    def newest_day(self):
        """The day file the link should name: the newest by name, as OPNsense's job picks it
        (a future-dated day stays the newest until the days reach it)."""
        live = [f for f in self.day_files if not f.deleted]
        return max(live, key=lambda f: os.path.basename(f.path)) if live else None

    def point_link(self, day_file):
        tmp = self.filter_name + ".new"
        os.symlink(os.path.basename(day_file.path), tmp)
        os.replace(tmp, self.filter_name)  # replaces a regular file or the old link at once
        self.link_at = day_file

    def link_newest(self):
        """Re-points latest.log at the newest day, unless a link lag holds it; the file it
        names now, or None when it was left as it was."""
        if self.link_held and os.path.islink(self.filter_name):
            return None
        newest = self.newest_day()
        if newest is None or (os.path.islink(self.filter_name) and
                              os.path.realpath(self.filter_name) == os.path.realpath(newest.path)):
            return None
        self.point_link(newest)
        return newest

    def gone_now(self, t, f, kind):
        """Records that the current epoch of `f` leaves the disk now."""
        inst = self.running()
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

    def shift_chain(self, t, name, why, keep_oldest=False):
        """name.2 -> name.3 ... name -> name.0, the oldest deleted (or kept past the chain).
        Returns the file that was under the name. Files kept past the chain move up first,
        name.N to name.N+1 from the highest N, as newsyslog renames every rotation it keeps."""
        files = self.files[self.source_of(name)]
        kept = [int(p[len(name) + 1:]) for p in files
                if p.startswith(name + ".") and p[len(name) + 1:].isdigit()]
        for i in sorted((i for i in kept if i >= CHAIN), reverse=True):
            self.rename(t, files.pop(f"{name}.{i}"), f"{name}.{i + 1}")
        oldest = files.pop(f"{name}.{CHAIN - 1}", None)
        if oldest is not None:
            if isinstance(oldest, LogFile) and (keep_oldest or self.past_bound(oldest)):
                # All files are kept while the agent may be past its bound of held files:
                # one deleted before its turn is a loss the bound accepts, not a fault.
                self.rename(t, oldest, f"{name}.{CHAIN}", "kept while past the bound")
                if oldest not in self.kept_files:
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
        """Deletes the oldest days past the number kept, by name as newsyslog and OPNsense's
        cleanup do; never the writer's file nor the link's, nor a file whose loss would be
        a failure before its lines are delivered."""
        live = [(os.path.basename(f.path), f) for f in self.day_files if not f.deleted]
        live += [(os.path.basename(p), p) for p in self.old_days]
        excess = len(live) - self.days_kept
        w = self.writers["filter"]
        for _, f in sorted(live, key=lambda x: x[0]):
            if excess <= 0:
                break
            if isinstance(f, str):
                os.unlink(f)
                self.old_days.remove(f)
            elif f is w.file or f is w.target or f is self.link_at or \
                    ((f.strict or f in self.kept_files) and not self.delivered_all(f)):
                continue
            else:
                self.delete(t, f, "an old day")
            excess -= 1

    # -- actions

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
        if not os.path.islink(self.filter_name):
            return  # back to a plain file meanwhile
        newest = self.link_newest()
        if newest is not None:
            self.note(t, f"  filter latest.log re-pointed to {os.path.basename(newest.path)} "
                         f"[{newest.fid}]")

    def do_rotate(self, t, p):
        source, kind = p["source"], p["kind"]
        if kind in ("day", "day-late-writer", "day-late-link") and t < self.quiet_until and \
                not p.get("episode"):
            self.note(t, f"rotate {source} {kind}: a day that lasts for an episode; skipped")
            return
        w = self.writers[source]
        name = self.filter_name if source == "filter" else self.eve_name
        self.count(f"rotation {source} {kind}")
        self.count("rotations")
        stopped = "" if self.running() else " (agent stopped)"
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
            self.point_link(self.newest_day())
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
                self.link_newest()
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

    def step_mtime(self, t, path, step):
        f = self.files[self.source_of(path)].get(path)
        when = time.time() + step
        os.utime(path, (when, when))
        self.note(t, f"  {os.path.basename(path)} [{getattr(f, 'fid', 'copy')}] modified "
                     f"{step / 3600:+.1f}h from now")

    def name_of(self, source):
        return self.filter_name if source == "filter" else self.eve_name

    def is_plain(self, source):
        """Whether a plain file of the soak's is under the configured name (not a symlink, a
        copy left by copy-and-truncate, or nothing)."""
        name = self.name_of(source)
        return not os.path.islink(name) and isinstance(self.files[source].get(name), LogFile)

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
        if source == "filter" and os.path.islink(name) and self.filter_layout == "daily":
            self.keep_day(t)
            return
        if os.path.islink(name) or not isinstance(current, LogFile):
            return
        # A rotation that deletes nothing: the chain moves on, its oldest kept past it.
        self.shift_chain(t, name, "a rotation kept while blocked", keep_oldest=True)
        self.kept_files.append(current)
        new = self.new_file(source, name, t, "a rotation kept while blocked")
        w = self.writers[source]
        w.target = new
        w.reopen(t, new)
        self.count("rotations")
        self.count(f"rotation {source} kept")
        self.note(t, f"  rotate {source}: {os.path.basename(name)} [{current.fid}] kept as "
                     f"{os.path.basename(current.path)}", detail=True)

    def keep_day(self, t):
        """A quick day change in the per-day layout, the day left kept until delivered."""
        w = self.writers["filter"]
        if t < self.quiet_until or w.file not in self.day_files:
            return
        current = w.file
        day = self.new_day_file(t, "a day kept while blocked")
        if day is current:
            return
        if current not in self.kept_files:
            self.kept_files.append(current)
        w.target = day
        w.reopen(t, day)
        self.link_newest()
        self.count("rotations")
        self.count("rotation filter kept day")
        self.note(t, f"  day filter: {os.path.basename(current.path)} [{current.fid}] kept, "
                     f"writer at {os.path.basename(day.path)}", detail=True)
        self.trim_day_files(t)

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
            day = f in self.day_files
            if f.deleted or (not day and self.files[f.source].get(f.path) is not f):
                continue
            created = f.history[0][0]
            if not self.delivered_all(f) and t - created < 600:
                keep.append(f)
                continue
            if day:
                continue  # an old day now, deleted when the days past the count are
            self.files[f.source].pop(f.path)
            self.delete(t, f, "kept past the count")
        self.kept_files = keep

    def do_link_restore(self, t, p):
        # Not when the layout became plain during the gap: the plain file, or its rename
        # gap, owns the name then.
        if self.filter_layout != "daily" or os.path.lexists(self.filter_name) or \
                not self.day_files:
            return
        # A lag goes on: the job that made the link again has not run since the day changed.
        back = self.link_at if self.link_held and self.link_at is not None and \
            not self.link_at.deleted else self.newest_day()
        self.point_link(back)
        self.note(t, f"  latest.log back, at {os.path.basename(back.path)} [{back.fid}]")

    # -- OPNsense's day files as they are

    def daily_now(self, t, what):
        # latest.log may be missing for a moment (link-gaps): the days go on all the same.
        if self.filter_layout == "daily" and self.writers["filter"].file in self.day_files:
            return True
        self.note(t, f"{what}: the filter log is not in the per-day layout now; skipped")
        return False

    def do_day_settle(self, t, p):
        """A day change with the link at once, and a day that lasts until p["until"]."""
        if not self.daily_now(t, "a day that lasts"):
            return
        self.do_rotate(t, {"source": "filter", "kind": "day"})
        self.quiet_until = p["until"]
        self.note(t, f"  the day lasts until {p['until']:.2f}")

    def do_day_lag(self, t, p):
        """A new day's file, written at once, and latest.log left at the day before until the
        lag ends; days that pass meanwhile do not move it either."""
        if self.link_held or not self.daily_now(t, "link lag"):
            return False
        self.count("link lags")
        self.count("faults")
        if self.link_at is not None:
            self.link_at.strict = self.link_at.strict or "named by latest.log during a link lag"
        self.link_held = True
        self.do_rotate(t, {"source": "filter", "kind": "day", "episode": True})
        self.note(t, f"  link lag: latest.log stays at {os.path.basename(self.link_at.path)} "
                     f"for {p['lag']:.1f}s")
        return True

    def do_link_release(self, t, p):
        if not self.link_held:
            return
        self.link_held = False
        if os.path.islink(self.filter_name):
            self.do_link_move(t, p)

    def do_writer_back(self, t, p):
        """The writer back at the day before its own for a while (syslog-ng flushing late, a
        time zone change), then at the newest day again."""
        if not self.daily_now(t, "writer back"):
            return
        w = self.writers["filter"]
        here = w.file
        before = [f for f in self.day_files
                  if not f.deleted and os.path.basename(f.path) < os.path.basename(here.path)]
        if not before:
            self.note(t, "writer back: no day before the writer's; skipped")
            return
        back = max(before, key=lambda f: os.path.basename(f.path))
        self.count("writer back to yesterday")
        self.count("faults")
        for f in (here, back):
            f.strict = f.strict or "a day the writer went back to, or left for it"
        w.reopen(t, back)
        self.note(t, f"writer back: filter writer at {os.path.basename(back.path)} [{back.fid}] "
                     f"for {p['dur']:.1f}s, then at the newest day again")
        self.push(t + p["dur"], "writer-move", {"source": "filter"})

    def do_future_day(self, t, p):
        """A clock ahead at boot: the writer at a day's file days ahead, and latest.log with it;
        a step back later (do_ntp_step) returns the writer to the days as they are, and the
        link stays at the future day, the newest by name, until the days reach it."""
        if not self.daily_now(t, "future day"):
            return
        date = max(self.day, self.future or self.day) + datetime.timedelta(days=p["ahead"])
        self.count("future-dated days")
        self.count("faults")
        self.future = date
        f = self.new_day_file(t, f"the clock {p['ahead']} days ahead", date)
        f.strict = "future-dated"
        w = self.writers["filter"]
        w.target = f
        w.reopen(t, f)
        self.link_newest()
        self.note(t, f"future day: the clock {p['ahead']} days ahead; filter writer at "
                     f"{os.path.basename(f.path)} [{f.fid}], latest.log at "
                     f"{os.path.basename(self.link_at.path)}")

    def do_ntp_step(self, t, p):
        if self.future is None or not self.daily_now(t, "clock stepped back"):
            return
        day = self.new_day_file(t, "the clock stepped back")
        w = self.writers["filter"]
        w.target = day
        w.reopen(t, day)
        self.link_newest()
        self.note(t, f"clock stepped back: filter writer at {os.path.basename(day.path)} "
                     f"[{day.fid}], latest.log still at {os.path.basename(self.link_at.path)}")
        self.trim_day_files(t)

    def stray_path(self, source, i):
        name = STRAYS[source][i].format(day=f"{self.day - datetime.timedelta(days=1):%Y%m%d}")
        return self.path("log/filter" if source == "filter" else "log/suricata", name)

    def write_stray(self, t, source, i, quiet=False):
        """Writes one file that is never to be read: another EVE output grows, a backup or an
        editor's file is made anew, a compressed rotation is made anew in its real format,
        stored uncompressed inside so that its lines' marks show in any event built from it."""
        path = self.stray_path(source, i)
        name = STRAYS[source][i]
        self.stray_serial += 1
        data = b"".join(never_line(source, name, self.stray_serial * 10 + k) for k in range(3))
        if name.endswith(".gz"):
            data = gzip.compress(data, compresslevel=0)
        elif name.endswith(".tgz"):
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=0) as tar:
                member = tarfile.TarInfo(os.path.basename(path)[:-4])
                member.size = len(data)
                tar.addfile(member, io.BytesIO(data))
            data = buf.getvalue()
        elif name.endswith(".Z"):
            data = b"\x1f\x9d\x90" + data  # compress(1)'s magic; the rest left as it is
        if name == "eve-tls.json":
            with open(path, "ab") as f:
                f.write(data)
        else:
            tmp = self.path("strays-tmp", os.path.basename(path))
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, path)  # a new file under the name at once
        self.strays[path] = self.strays.get(path, 0) + 1
        if not quiet:
            self.note(t, f"  stray {os.path.relpath(path, self.dir)} written", detail=True)

    def do_stray(self, t, p):
        source = p["source"]
        self.write_stray(t, source, p["pick"] % len(STRAYS[source]))
        self.count("stray files written")

    def end_faults(self, t):
        """At the end: a link lag ends, so latest.log names the newest day."""
        self.do_link_release(t, {})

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


class Writer:
    """One process appending to one log (syslogd, or Suricata), by a descriptor that a rename
    does not move; it moves to another file only between lines."""

    def __init__(self, world, source, name):
        self.world, self.source, self.name = world, source, name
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
        self.open(f if not f.deleted else self.world.file_under_name(self.source))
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
        firsts, entries = self.world.runs[self.source]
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
        w = self.world.written[self.source]
        if seq >= len(w):
            w.extend(bytes(seq + 65536 - len(w)))
        if deliverable(self.source, self.world.seed, seq):
            w[seq] = 1

    def write(self, t, p):
        seed, source = self.world.seed, self.source
        n = p.get("n", 0)
        if "hostile" in p:  # before the numbered lines, so that their run starts after it
            kind, size = p["hostile"]
            self.hostile_id += 1
            line = hostile_line(source, self.hostile_id, kind, size)
            self.world.hostile_written[source].append((self.hostile_id, kind, len(line),
                                                      self.file.fid))
            self.world.note(t, f"  {source} hostile line #{self.hostile_id}: {kind}, "
                              f"{len(line)} bytes", detail=True)
            self.put(line)
        chunks = []
        pos = self.file.epoch.size
        first = self.next_seq
        seqs, times = self.world.write_times[source]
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
            self.world.note(t, f"  {source} burst of {n} lines", detail=True)
        if "split" in p and n:
            frac, pause = p["split"]
            last = line_bytes(source, seed, first + n - 1)
            cut = max(1, min(len(last) - 1, int(len(last) * frac)))
            # The last line goes out in two writes; until the second it is not complete.
            w = self.world.written[source]
            if deliverable(source, seed, first + n - 1):
                w[first + n - 1] = 0
            self.put(blob[: len(blob) - len(last) + cut])
            self.pending = (first + n - 1, last[cut:])
            self.world.push(t + pause, "finish-line", {"source": source}, prio=2)
            self.world.note(t, f"  {source} line {first + n - 1} cut after {cut} of {len(last)} "
                              f"bytes for {pause:.2f}s", detail=True)
            self.world.cuts[source].append((first + n - 1, t, pause))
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
        self.world.hostile_written[self.source].append((self.hostile_id, "crash", len(head) + run,
                                                       self.file.fid))
        self.world.after_nul[self.source].append(self.next_seq)
        self.world.count("crashes")
        self.world.count("faults")
        self.world.note(t, f"crash {self.source} [{self.file.fid}]: {run} NUL bytes"
                          f"{f' after {cut} bytes of a line' if cut else ''}")

    def finish_line(self):
        if self.pending is None:
            return
        seq, rest = self.pending
        self.pending = None
        self.put(rest)
        if deliverable(self.source, self.world.seed, seq):
            self.world.written[self.source][seq] = 1
        todo, self.after_line = self.after_line, []
        for fn in todo:
            fn()

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
