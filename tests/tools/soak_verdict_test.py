"""The fault soak's verdict: which losses its excuses cover, and that a run whose sink output
lacks a line that was written, or holds an event built from a piece of one, fails."""

import datetime
import json
import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from soak.lines import (deliverable, eve_alert_fields, eve_is_alert, filter_text,  # noqa: E402
                        never_line)
from soak.processes import Instance  # noqa: E402
from soak.schedule import (DAY_EPISODES, day_episodes, make_streams, merged,  # noqa: E402
                           parse_faults)
from soak.verdict import Checker, Verdict, excuse, fails  # noqa: E402
from soak.world import Epoch, Gone, World  # noqa: E402

SEED = 18


class FakePopen:
    def __init__(self, pid):
        self.pid = pid


def instance(stopped=None, final=False):
    """An agent run as the ledger saw it: running (stopped None), stopped by a fault, or
    stopped at the end of the soak (final)."""
    a = Instance(1, FakePopen(0), 0.0)
    a.stopped, a.final = stopped, final
    return a


RUNNING = "running"
STOPPED_LATER = "stopped later"
STOPPED_AT_END = "stopped at the end"
AGENT_STOPPED = "agent stopped"


def gone(kind, agent, held=False, pos=0, copy_owed=False):
    inst = {AGENT_STOPPED: None, RUNNING: instance(), STOPPED_LATER: instance(stopped=5.0),
            STOPPED_AT_END: instance(stopped=5.0, final=True)}[agent]
    g = Gone(1.0, kind, inst, held, pos)
    g.copy_owed = copy_owed
    return g


class ExcuseTest(unittest.TestCase):
    # (what happened to the line's file content, where the line ends, excused, why holds)
    CASES = [
        ("never left the disk", None, 100, False, "still on disk"),
        ("deleted while the agent was stopped", gone("deleted", AGENT_STOPPED), 100, True,
         "deleted while the agent was stopped"),
        ("truncated while the agent was stopped", gone("truncated", AGENT_STOPPED), 100, True,
         "truncated while the agent was stopped"),
        ("deleted unopened while the agent ran", gone("deleted", RUNNING), 100, False,
         "without having opened it"),
        ("deleted unopened, the agent stopped later", gone("deleted", STOPPED_LATER), 100, False,
         "without having opened it"),
        ("deleted while held, the agent stopped before finishing it",
         gone("deleted", STOPPED_LATER, held=True), 100, True, "stopped before finishing it"),
        ("deleted while held, the agent never stopped", gone("deleted", RUNNING, held=True), 100,
         False, "still readable"),
        ("deleted while held, the agent stopped only by the soak's end",
         gone("deleted", STOPPED_AT_END, held=True), 100, False, "still readable"),
        ("truncated past the agent's read position",
         gone("truncated", RUNNING, held=True, pos=50), 100, True, "before the agent had read"),
        ("truncated past the read position while blocked: owed from the copy",
         gone("truncated", RUNNING, held=True, pos=50, copy_owed=True), 100, False,
         "in the copy"),
        ("owed from the copy, but the agent was stopped after",
         gone("truncated", STOPPED_LATER, held=True, pos=50, copy_owed=True), 100, True,
         "before the agent had read"),
        ("owed from the copy, the agent stopped only by the soak's end",
         gone("truncated", STOPPED_AT_END, held=True, pos=50, copy_owed=True), 100, False,
         "in the copy"),
        ("read before the truncation, the agent stopped before delivering",
         gone("truncated", STOPPED_LATER, held=True, pos=100), 100, True,
         "stopped before delivery"),
        ("read before the truncation (ending at the read position), never delivered",
         gone("truncated", RUNNING, held=True, pos=100), 100, False, "never delivered"),
        ("read before the truncation, the agent stopped only by the soak's end",
         gone("truncated", STOPPED_AT_END, held=True, pos=200), 100, False, "never delivered"),
    ]

    def test_each_kind_of_loss(self):
        for name, g, end, ok, why in self.CASES:
            with self.subTest(name):
                epoch = Epoch("F1")
                epoch.gone = g
                got_ok, got_why = excuse(epoch, end)
                self.assertEqual(got_ok, ok, got_why)
                self.assertIn(why, got_why)

    def test_no_loss_in_a_file_of_the_day_faults_is_excused(self):
        # A day of a link lag, the file the writer went back to, a future-dated day: the soak
        # keeps them until delivered, so whatever happened to them, a loss fails.
        for name, g, end, _, why in self.CASES:
            with self.subTest(name):
                epoch = Epoch("F1")
                epoch.gone = g
                got_ok, got_why = excuse(epoch, end, "made during a link lag")
                self.assertFalse(got_ok, got_why)
                self.assertIn(why, got_why)
                self.assertIn("made during a link lag", got_why)


class Journal:
    def note(self, t, text, detail=False):
        pass

    def count(self, key, n=1):
        pass

    def push(self, t, kind, params, prio=5):
        pass


def filter_event(text):
    return {"Channel": "OPNsenseFilter", "FilterlogRaw": text}


def alert_event(seq, title=None):
    ev = dict({"Channel": "Suricata"}, **eve_alert_fields(SEED, seq))
    if title is not None:
        ev["rule.title"] = title
    return ev


class Run:
    """A small world written through the soak's own writers, and a sink output written by
    hand: every deliverable line once, less what a case drops, plus what it adds."""

    LINES = 40

    def __init__(self, test, layout="plain", faults=()):
        tmp = tempfile.TemporaryDirectory()
        test.addCleanup(tmp.cleanup)
        root = tmp.name
        for d in ("log/filter", "log/suricata"):
            os.makedirs(os.path.join(root, d))
        self.out = os.path.join(root, "events.jsonl")
        self.checker = Checker(self.out, SEED)
        self.agent = None  # the instance the world sees running
        self.world = World(root, SEED, datetime.date(2024, 5, 1), Journal(),
                           lambda: self.agent, self.checker, faults)
        self.world.start(layout)
        test.addCleanup(lambda: [w.close() for w in self.world.writers.values()])
        for source in ("filter", "eve"):
            self.world.do_write(0.5, {"source": source, "n": self.LINES})
        self.alerts = [q for q in range(self.LINES) if eve_is_alert(SEED, q)]
        test.assertGreater(len(self.alerts), 3)  # the fixture must hold alerts to lose

    def judge(self, drop=(), extra=()):
        """Writes the sink output; returns (failed, the verdict's classification, failing
        pieces)."""
        with open(self.out, "w") as f:
            for source in ("filter", "eve"):
                for seq in range(self.LINES):
                    if not deliverable(source, SEED, seq) or (source, seq) in drop:
                        continue
                    ev = filter_event(filter_text(SEED, seq)) if source == "filter" else \
                        alert_event(seq)
                    f.write(json.dumps(ev) + "\n")
            for ev in extra:
                f.write(json.dumps(ev) + "\n")
        self.checker.poll()
        verdict = Verdict(SEED, self.world, self.checker)
        classified = verdict.classify()
        pieces, _ = verdict.classify_pieces()
        return fails(classified, pieces, self.checker.other, self.checker.never), classified, \
            pieces


class VerdictTest(unittest.TestCase):
    def test_every_line_delivered_passes(self):
        run = Run(self)
        failed, classified, pieces = run.judge()
        self.assertFalse(failed)
        self.assertEqual(classified["failing"], {})
        self.assertEqual(Verdict(SEED, run.world, run.checker).outstanding(), 0)

    def test_a_line_written_and_never_delivered_fails(self):
        for source in ("filter", "eve"):
            with self.subTest(source):
                run = Run(self)
                seq = 7 if source == "filter" else run.alerts[2]
                self.assertEqual(Verdict(SEED, run.world, run.checker).outstanding(),
                                 Run.LINES + len(run.alerts))
                failed, classified, _ = run.judge(drop={(source, seq)})
                self.assertTrue(failed)
                self.assertEqual(classified["failing"],
                                 {(source, "still on disk, never delivered"): 1})

    def test_an_event_built_from_a_piece_of_a_line_fails(self):
        line = filter_text(SEED, 5)
        torn = [
            ("a filter line cut after its number", lambda run: filter_event(line[:len(line) // 2])),
            ("two filter lines run together",
             lambda run: filter_event(line + filter_text(SEED, 6))),
            ("a filter line cut before its number", lambda run: filter_event(line[:20])),
            ("an alert whose title lost its last byte", lambda run: alert_event(
                run.alerts[0], eve_alert_fields(SEED, run.alerts[0])["rule.title"][:-1])),
        ]
        for name, event in torn:
            with self.subTest(name):
                run = Run(self)
                # Every line arrived whole as well: only the piece can fail the run.
                failed, classified, pieces = run.judge(extra=[event(run)])
                self.assertTrue(failed)
                self.assertEqual(classified["failing"], {})
                self.assertEqual(len(pieces), 1)

    def test_an_event_from_a_file_never_to_be_read_fails(self):
        for source, name in (("eve", "eve-tls.json"), ("eve", "eve.json.1.gz"),
                             ("filter", "latest.log.1.Z"), ("filter", "old-day")):
            with self.subTest(name):
                run = Run(self)
                line = never_line(source, name, 3)
                event = filter_event(line.decode().rstrip("\n")) if source == "filter" else \
                    {"Channel": "Suricata", "rule.title": json.loads(line)["alert"]["signature"]}
                failed, classified, pieces = run.judge(extra=[event])
                self.assertTrue(failed)
                self.assertEqual(run.checker.never, {name: 1})
                self.assertEqual((classified["failing"], pieces, run.checker.other), ({}, [], []))

    def test_a_loss_fails_unless_the_file_left_where_no_reader_could_get_it(self):
        # The first filter log file is rotated away and deleted, and two of its lines never
        # reach the sink. Deleted while the agent was stopped, that is excused; deleted while
        # the agent ran without having opened it (it could have read it at its new name), not.
        cases = [(False, True, "deleted while the agent was stopped"),
                 (True, False, "deleted while the agent ran without having opened it")]
        for running, excused, why in cases:
            with self.subTest(why):
                run = Run(self)
                first = run.world.files["filter"][run.world.filter_name]
                run.world.do_rotate(1.0, {"source": "filter", "kind": "rename"})
                run.world.files["filter"].pop(first.path)
                if running:
                    # This process stands in for the agent: once the writer moved on, it holds
                    # no descriptor of the file.
                    run.agent = Instance(1, FakePopen(os.getpid()), 0.0)
                run.world.delete(1.5, first, "the test")
                failed, classified, _ = run.judge(drop={("filter", 3), ("filter", 4)})
                self.assertEqual(failed, not excused)
                self.assertEqual(classified["excused" if excused else "failing"],
                                 {("filter", why): 2})


def on_disk(directory, prefix):
    return sorted(n for n in os.listdir(directory) if n.startswith(prefix))


class WorldTest(unittest.TestCase):
    """The faults the soak claims to make are the ones it makes on disk."""

    def test_files_kept_past_the_chain_carry_real_rotation_names_moved_up_at_each_rotation(self):
        run = Run(self)
        w = run.world
        eve_dir = os.path.dirname(w.eve_name)
        for i in range(8):
            w.do_keep_rotate(1.0 + i, {"source": "eve"})
        names = on_disk(eve_dir, "eve.json")
        self.assertEqual(names, ["eve.json"] + [f"eve.json.{i}" for i in range(8)])
        # The higher N, the older: the files were made in the order of their N, downward.
        made = [w.files["eve"][os.path.join(eve_dir, f"eve.json.{i}")].history[0][0]
                for i in range(8)]
        self.assertEqual(made, sorted(made, reverse=True))
        self.assertEqual(len([f for f in w.kept_files if not f.deleted]), 8)

    def test_day_faults(self):
        run = Run(self, "daily", faults={"many-days"})
        w = run.world
        filter_dir = os.path.dirname(w.filter_name)
        old = len(w.old_days)
        self.assertTrue(300 <= old <= 600)
        first = w.writers["filter"].file

        def link():
            return os.readlink(w.filter_name)

        # A link lag: the days pass, the link stays at the day before until the lag ends.
        self.assertTrue(w.do_day_lag(1.0, {"lag": 30.0}))
        w.do_rotate(2.0, {"source": "filter", "kind": "day"})
        w.do_link_move(3.0, {})
        self.assertEqual(link(), os.path.basename(first.path))
        lag_days = w.day_files[1:]
        self.assertTrue(all(f.strict for f in [first] + lag_days))
        w.do_link_release(4.0, {})
        self.assertEqual(link(), os.path.basename(lag_days[-1].path))
        self.assertEqual(len(on_disk(filter_dir, "filter_")), old + 3)

        # A future-dated day: the link stays at it after the clock steps back.
        w.do_future_day(5.0, {"ahead": 3})
        future = w.writers["filter"].file
        w.do_ntp_step(6.0, {})
        back = w.writers["filter"].file
        self.assertLess(os.path.basename(back.path), os.path.basename(future.path))
        self.assertEqual(link(), os.path.basename(future.path))
        self.assertTrue(future.strict and back.strict)
        # ...until the days reach it: the writer appends to the future day's own file.
        for t in (7.0, 8.0):
            w.do_rotate(t, {"source": "filter", "kind": "day"})
        self.assertIs(w.writers["filter"].file, future)
        self.assertIsNone(w.future)

        # The writer back at yesterday's file, and at the newest day again.
        w.do_writer_back(9.0, {"dur": 2.0})
        self.assertEqual(w.writers["filter"].file.path, sorted(
            f.path for f in w.day_files if f.path < future.path)[-1])
        w.do_writer_move(11.0, {"source": "filter"})
        self.assertIs(w.writers["filter"].file, future)

        # The oldest days go first when more are kept than the count, and a file whose loss
        # no excuse covers stays while its lines are undelivered.
        w.do_write(12.0, {"source": "filter", "n": 5})
        oldest = w.old_days[:3]
        w.days_kept = len(on_disk(filter_dir, "filter_")) - 2
        w.trim_day_files(12.5)
        self.assertEqual(w.old_days[0], oldest[-1])
        self.assertFalse(any(os.path.exists(p) for p in oldest[:2]))
        w.days_kept = 0
        w.trim_day_files(13.0)
        self.assertEqual(w.old_days, [])
        self.assertFalse(first.deleted or future.deleted)  # they hold the lines written
        self.assertTrue(all(f.deleted for f in lag_days))  # empty: nothing to lose


class ScheduleTest(unittest.TestCase):
    def test_the_filter_log_is_in_the_per_day_layout_through_every_day_episode(self):
        # Otherwise an episode is skipped, or cut short by a move to the plain layout.
        for seed in (18, 22, 81, 3313):
            with self.subTest(seed=seed):
                faults = parse_faults("all")
                _, windows = day_episodes(random.Random(f"{seed}:days-2:" + ",".join(
                    DAY_EPISODES)), 900, list(DAY_EPISODES))
                self.assertGreater(len(windows), 10)
                layout, changes = "daily", []
                for t, kind, p in merged(make_streams(seed, 900, faults, "daily")):
                    if kind == "rotate" and p["source"] == "filter" and \
                            p["kind"] in ("to-plain", "to-daily"):
                        layout = "plain" if p["kind"] == "to-plain" else "daily"
                        changes.append((t, layout))
                for start, end in windows:
                    before = [x for x in changes if x[0] <= start]
                    self.assertEqual(before[-1][1] if before else "daily", "daily", start)
                    self.assertFalse([x for x in changes if start < x[0] <= end], start)


if __name__ == "__main__":
    unittest.main()
