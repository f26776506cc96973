#!/usr/bin/env python3
"""state_writes: how often the built agent writes its state file, and how many bytes, with the
filter log in OPNsense's day layout (N day files beside latest.log) and an eve.json.

    python3 tools/state_writes.py --build build [--days 30,600] [--seconds 30] [--rate 20]

For each number of day files: the agent ships to the ingest sink; first idle (no line written)
for --seconds, then --rate lines a second to each source for --seconds. Each write of the state
file is counted as the rename onto its name (inotify's IN_MOVED_TO on its directory), exact
whatever the timing, with the file's size at that moment. Prints writes a minute and bytes a
day for each phase. Linux only (inotify), as the soak is.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

IN_MOVED_TO = 0x80
IN_CREATE = 0x100  # watched too: inotify folds an event into a like one queued before it
API_KEY = "writes-key"

FILTER_LINE = ("<134>1 {ts} fw filterlog 1 - [meta sequenceId=\"{n}\"] "
               "5,,,0,igb0,match,block,in,4,0x0,,64,{n},0,DF,6,tcp,60,192.0.2.1,198.51.100.2,"
               "{port},443,0,S,1,,64240,,mss\n")
EVE_LINE = ('{{"timestamp":"{ts}","event_type":"alert","src_ip":"192.0.2.1","dest_ip":'
            '"198.51.100.2","alert":{{"signature_id":{n},"signature":"writes","severity":2}}}}\n')


class Watch:
    """Counts renames onto one name in a directory, and the bytes of each file renamed."""

    def __init__(self, directory, name):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, directory.encode(),
                                                     IN_MOVED_TO | IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.path = os.path.join(directory, name)
        self.name = name.encode()
        self.writes = 0
        self.bytes = 0
        self.largest = 0
        self.lock = threading.Lock()
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if not r:
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            i = 0
            while i < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, i)
                name = data[i + 16:i + 16 + length].rstrip(b"\0")
                i += 16 + length
                if mask & IN_MOVED_TO and name == self.name:
                    try:
                        size = os.path.getsize(self.path)
                    except OSError:
                        size = 0
                    with self.lock:
                        self.writes += 1
                        self.bytes += size
                        self.largest = max(self.largest, size)

    def take(self):
        with self.lock:
            w, b = self.writes, self.bytes
            self.writes = self.bytes = 0
            return w, b

    def close(self):
        self.done = True
        self.thread.join()
        os.close(self.fd)


def start_sink(binary, workdir):
    log = open(os.path.join(workdir, "sink.log"), "wb")
    p = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--out",
                          os.path.join(workdir, "events.jsonl"), "--api-key", API_KEY, "--quiet"],
                         stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(log.name, "rb") as f:
            m = re.search(rb"listening on (http://127\.0\.0\.1:\d+)", f.read())
        if m:
            return p, m.group(1).decode()
        time.sleep(0.02)
    p.kill()
    raise SystemExit("the sink did not start")


def measure(build, days, seconds, rate):
    work = tempfile.mkdtemp(prefix="state-writes-")
    try:
        sink, url = start_sink(os.path.join(build, "ingest-sink"), work)
        logdir = os.path.join(work, "filter")
        os.mkdir(logdir)
        now = time.time()
        for d in range(days, 0, -1):
            name = time.strftime("filter_%Y%m%d.log", time.localtime(now - d * 86400))
            with open(os.path.join(logdir, name), "w") as f:
                f.write(FILTER_LINE.format(ts="2026-01-01T00:00:00+00:00", n=d, port=d % 60000))
        today = os.path.join(logdir, time.strftime("filter_%Y%m%d.log", time.localtime(now)))
        open(today, "w").close()
        os.symlink(today, os.path.join(logdir, "latest.log"))
        eve = os.path.join(work, "eve.json")
        open(eve, "w").close()
        config = os.path.join(work, "agent.json")
        with open(config, "w") as f:
            json.dump({"server_url": url, "api_key": API_KEY, "agent_id": "writes",
                       "enable_filterlog": True,
                       "filterlog_path": os.path.join(logdir, "latest.log"),
                       "suricata_eve_path": eve, "batch_size": 100,
                       "batch_interval_seconds": 1}, f)
        os.chmod(config, 0o600)
        state = os.path.join(work, "state.json")
        watch = Watch(work, "state.json")
        agent = subprocess.Popen([os.path.join(build, "opnsense-agent"), "-config", config,
                                  "-state", state],
                                 stdout=open(os.path.join(work, "agent.log"), "wb"),
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=work)
        time.sleep(3)  # started, first positions saved
        watch.take()
        results = {}
        t0 = time.monotonic()
        time.sleep(seconds)
        results["idle"] = watch.take() + (time.monotonic() - t0,)
        t0 = time.monotonic()
        n = 0
        with open(today, "a") as fl, open(eve, "a") as fe:
            while time.monotonic() - t0 < seconds:
                ts = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
                fl.write(FILTER_LINE.format(ts=ts, n=n, port=n % 60000 + 1))
                fe.write(EVE_LINE.format(ts=ts, n=n))
                fl.flush()
                fe.flush()
                n += 1
                time.sleep(max(0.0, t0 + n / rate - time.monotonic()))
        results["load"] = watch.take() + (time.monotonic() - t0,)
        agent.send_signal(signal.SIGTERM)
        agent.wait(15)
        sink.send_signal(signal.SIGTERM)
        sink.wait(10)
        time.sleep(0.3)
        watch.close()
        size = os.path.getsize(state)
        return results, size
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--days", default="30,600", help="numbers of day files, comma-separated")
    ap.add_argument("--seconds", type=float, default=30, help="length of each phase")
    ap.add_argument("--rate", type=float, default=20, help="lines a second to each source")
    args = ap.parse_args()
    print(f"{'day files':>9} {'phase':>5} {'writes/min':>10} {'bytes/write':>11} "
          f"{'MiB/day':>9}  (state file at stop: bytes)")
    for days in (int(d) for d in args.days.split(",")):
        results, size = measure(os.path.abspath(args.build), days, args.seconds, args.rate)
        for phase in ("idle", "load"):
            writes, total, elapsed = results[phase]
            per_min = writes * 60 / elapsed
            per_write = total / writes if writes else 0
            per_day = total * 86400 / elapsed / (1 << 20)
            print(f"{days:>9} {phase:>5} {per_min:>10.1f} {per_write:>11.0f} {per_day:>9.2f}"
                  f"  ({size})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
