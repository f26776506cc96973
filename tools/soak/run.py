"""One run of the soak: the world of files, the agent and the sink set up in a directory of
its own, the schedule's actions played on the soak's clock (with the follow-ups they push: the
rest of a line cut in two, a late writer's move...), then every fault lifted and the wait until
the sink holds every line, or nothing more can come.

The unwritable state file: the soak runs as root, so permissions do not stop the agent. Instead
the state file's temporary name (state.json.tmp) becomes a directory holding a file: the open of
the temporary file then fails whether it truncates, creates exclusively or refuses links, and
neither unlink nor rmdir can clear it. The agent goes on with its old saved state, as with a
full or read-only disk.
"""

import hashlib
import heapq
import json
import os
import shutil
import time

from soak.lines import MAX_LINE_BYTES
from soak.processes import (API_KEY, MAX_BODY_OFF, MAX_BODY_ON, Agent, SinkProc, make_certs,
                            open_paths)
from soak.schedule import DAILY_FAULTS, fmt_t, make_streams, merged, setup_choices
from soak.verdict import Checker, Verdict
from soak.world import World

SAMPLE_PERIOD = 0.25


class Soak:
    def __init__(self, args, seed, seconds, faults, workdir):
        self.args, self.seed, self.seconds, self.faults = args, seed, seconds, faults
        self.dir = workdir
        self.build = args.build
        choices = setup_choices(seed, args.tls)
        self.tls, self.layout0 = choices["tls"], choices["layout"]
        if any(k in faults for k in DAILY_FAULTS):
            self.layout0 = "daily"  # the layout whose link and days these faults are about
        self.batch_size = choices["batch_size"]
        self.log_lines = []  # (soak time, text) of every action but plain writes
        self.actions_file = open(os.path.join(workdir, "actions.log"), "w", buffering=1)
        self.counts = {}
        self.t0 = None
        self.heap, self.pushes = [], 0
        self.state_blocked = False
        self.late_by = 0.0
        self.state_path = self.path("state/state.json")
        self.config_path = self.path("agent.json")
        self.sink = SinkProc(os.path.join(self.build, "ingest-sink"), self.dir, self.tls)
        self.checker = Checker(self.sink.out, self.seed)
        self.agent = Agent(os.path.join(self.build, "opnsense-agent"), self.config_path,
                           self.state_path, self.dir, self, self.fid_of_inode)
        self.world = World(workdir, seed, choices["day"], self, self.agent.running,
                           self.checker, faults)
        self.verdict = Verdict(seed, self.world, self.checker)
        self.handlers = {
            "write": self.world.do_write, "finish-line": self.world.do_finish_line,
            "writer-move": self.world.do_writer_move, "link-move": self.world.do_link_move,
            "rotate": self.world.do_rotate, "crash": self.world.do_crash,
            "gap-close": self.world.do_gap_close, "keep-rotate": self.world.do_keep_rotate,
            "prune-kept": self.world.do_prune_kept, "link-restore": self.world.do_link_restore,
            "day-settle": self.world.do_day_settle, "day-lag": self.world.do_day_lag,
            "link-release": self.world.do_link_release,
            "writer-back": self.world.do_writer_back, "future-day": self.world.do_future_day,
            "ntp-step": self.world.do_ntp_step, "stray": self.world.do_stray,
            "clock-step": self.do_clock_step, "clock-rotate": self.do_clock_rotate,
            "rename-gap": self.do_rename_gap, "link-gap": self.do_link_gap,
            "sink": self.do_sink, "agent-stop": self.do_agent_stop,
            "agent-start": self.do_agent_start, "state-block": self.do_state_block,
            "state-unblock": self.do_state_unblock, "sample": self.do_sample,
        }

    # -- the journal: the clock, the log of actions, the counts, the follow-ups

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

    def push(self, t, kind, params, prio=5):
        self.pushes += 1
        heapq.heappush(self.heap, (t, prio, self.pushes, kind, params))

    def fid_of_inode(self, inode):
        return self.world.fid_of_inode(inode)

    # -- set-up

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def setup(self):
        for d in ("log/filter", "log/suricata", "state"):
            os.makedirs(self.path(d), exist_ok=True)
        if self.tls:
            make_certs(self.dir)
        with open(self.state_path, "w") as f:
            f.write('{"filterlog_offset": 0, "suricata_offset": 0}\n')
        self.world.start(self.layout0)
        self.sink.start()
        self.sink_url = f"{'https' if self.tls else 'http'}://127.0.0.1:{self.sink.port}"
        config = {
            "server_url": self.sink_url, "api_key": API_KEY, "agent_id": f"soak-{self.seed}",
            "enable_filterlog": True, "filterlog_path": self.world.filter_name,
            "filterlog_skip_pass": False, "suricata_eve_path": self.world.eve_name,
            "batch_size": self.batch_size, "batch_interval_seconds": 1,
            "heartbeat_interval_seconds": 5, "max_line_bytes": MAX_LINE_BYTES,
        }
        if self.tls:
            config["ca_cert_path"] = self.path("ca.pem")
        with open(self.config_path, "w") as f:
            json.dump(config, f, indent=2)
        os.chmod(self.config_path, 0o600)

    # -- actions

    def act(self, t, kind, p):
        self.handlers[kind](t, p)

    def do_clock_step(self, t, p):
        source, step = p["source"], p["step"]
        name = self.world.name_of(source)
        if not self.world.is_plain(source):
            self.note(t, f"clock step {source}: {os.path.basename(name)} is no plain file; skipped")
            return
        self.count("clock steps")
        self.count("faults")
        self.note(t, f"clock step {source} {step / 3600:+.1f}h: stop, rotate, step, rotate, start")
        if self.agent.running():
            self.agent.stop(t, "TERM")
        self.world.do_rotate(t, {"source": source, "kind": "rename"})
        if step > 0:
            self.world.step_mtime(t, f"{name}.0", step)
        self.push(t + p["second"], "clock-rotate", {"source": source, "step": step}, prio=2)

    def do_clock_rotate(self, t, p):
        source, step = p["source"], p["step"]
        name = self.world.name_of(source)
        if not self.world.is_plain(source):
            return
        self.world.do_rotate(t, {"source": source, "kind": "rename"})
        if step < 0:
            self.world.step_mtime(t, f"{name}.0", step)
        self.agent.start(t, "after a clock step")

    def do_rename_gap(self, t, p):
        source = p["source"]
        name = self.world.name_of(source)
        if not self.world.is_plain(source):
            self.note(t, f"rename gap {source}: {os.path.basename(name)} is no plain file; skipped")
            return
        self.count("rename gaps")
        self.count("faults")
        self.count("rotations")
        self.note(t, f"rename gap {source}: stop, rename, start, new file in {p['gap']:.1f}s")
        if self.agent.running():
            self.agent.stop(t, "TERM")
        self.world.shift_chain(t, name, "rename gap")
        self.agent.start(t, "in the rename gap")
        self.push(t + p["gap"], "gap-close", {"source": source}, prio=2)

    def do_link_gap(self, t, p):
        kind, name = p["kind"], self.world.filter_name
        if not os.path.islink(name):
            self.note(t, f"link gap {kind}: latest.log is no link now; skipped")
            return
        self.count(f"link gap {kind}")
        self.count("faults")
        if kind == "lag":  # a new day's file, the link re-pointed only later
            self.world.do_rotate(t, {"source": "filter", "kind": "day-late-link",
                                     "late": p["gap"]})
            return
        self.note(t, f"link gap {kind}: latest.log removed for {p['gap']:.1f}s")
        if kind == "absent-at-start" and self.agent.running():
            self.agent.stop(t, "TERM")
        os.unlink(name)
        if kind == "absent-at-start":
            self.agent.start(t, "with latest.log absent")
        self.push(t + p["gap"], "link-restore", {}, prio=2)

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
        if not self.agent.running():
            self.note(t, f"agent SIG{p['how']}: not running")
            return
        self.count(f"agent SIG{p['how']}")
        self.count("faults")
        if self.world.link_held:
            self.count(f"agent SIG{p['how']} inside a link lag")
        if self.world.future is not None:
            self.count(f"agent SIG{p['how']} while latest.log names a future day")
        self.agent.stop(t, p["how"])

    def do_agent_start(self, t, p):
        self.agent.start(t, p.get("why", "after a pause"))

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
        a = self.agent.running()
        if a is not None and self.world.strays:
            for path in open_paths(a.pid):
                if path in self.world.strays:
                    self.world.strays_opened[path] = self.world.strays_opened.get(path, 0) + 1
        if self.agent.exited_unasked(t):
            # Gone without being asked: a supervisor would start it again after a second.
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
        self.agent.start(0.0, "first start")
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
        self.world.end_faults(t)
        for w in self.world.writers.values():
            w.finish_line()
        self.sink_up()
        self.control(t, "accept&delay-ms=0")
        if "sink max-body" in self.counts:
            self.control(t, MAX_BODY_OFF, quiet=True)
        if self.state_blocked:
            self.do_state_unblock(t, None)
        if not self.agent.running():
            self.agent.start(t, "for the end")
        for w in self.world.writers.values():
            w.close()
        self.drain()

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
                self.agent.start(self.now(), "after its own exit")
            # Quiet since the drain began at the earliest: the agent started for it may have
            # been stopped, or the sink refusing, for longer than the quiet time before.
            since = time.monotonic() - max(self.checker.last_arrival, start)
            if time.monotonic() - last_check >= 2.0:
                last_check = time.monotonic()
                left = self.verdict.outstanding()
                if left == 0:
                    break
                if not self.verdict.classify(final=False)["failing"]:
                    break  # only lines no reader can get any more
            retries_due = self.agent.retries_end() - time.time()
            if since >= self.args.quiet_seconds and retries_due < 0:
                break
            if time.monotonic() - start >= self.args.max_drain_seconds:
                self.note(self.now(), f"the wait for delivery ends after "
                                      f"{self.args.max_drain_seconds:.0f}s")
                break
        self.drained_in = time.monotonic() - start
        time.sleep(1.0)  # a last batch on its way
        self.checker.poll()
        self.agent.stop_for_good(self.now())
        self.checker.stopping.set()
        self.checker.join()
        self.checker.poll()
        self.sink.stop()
