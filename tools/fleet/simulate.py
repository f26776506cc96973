#!/usr/bin/env python3
"""fleet: many agents behind one rate-limited nginx lose the ingest sink for a while and get
it back; how hard do they hit the proxy, how soon is the backlog drained, is anything lost?

    python3 tools/fleet/simulate.py --old OLD/opnsense-agent --new build/opnsense-agent \\
        --sink build/ingest-sink [--agents 100] [--outage 60] [--png docs/fleet.png]

Each binary runs the same fleet in turn, on the same schedule: --agents agents, each with its
own directory, configuration (a distinct agent_id), state and filter log, the log written
--rate numbered lines a second; one nginx on loopback in front of one sink, with limit_req
(--limit requests a second, burst --burst, 429 past it, with "Retry-After: N" when
--retry-after gives N); after --warm
seconds the sink is stopped (nginx answers 502) for --outage seconds, then started again on
its port and output file. Writing goes on until the lines written before its return have all
arrived (or --recovery seconds), then stops; the run ends once every line has arrived or
nothing arrived for --quiet seconds. nginx's access log gives the requests a second and their
statuses; the sink's output, read as it grows, the arrival of each numbered line.

Prints each run's figures (peak request rate against the limit, refusals, time to drain the
backlog after the sink came back, lines lost) and writes both runs to one PNG. Exits 1 when a
run lost a line or never drained. Linux, loopback only; the figures are this machine's.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from fleet import png  # noqa: E402
from fleet.stats import (delivered_per_second, describe, figures, line_ids,  # noqa: E402
                         parse_access_log, per_second)

API_KEY = "fleet-key"
NGINX_CANDIDATES = ("/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def line(agent, seq):
    return (f'<134>1 2024-05-01T13:45:10.120+02:00 fw{agent} filterlog 12345 - '
            f'[meta sequenceId="{agent}:{seq}"] 96,,,fleet,vtnet0,match,block,in,4,0x0,,64,1234,'
            f'0,DF,6,tcp,60,198.51.100.23,192.0.2.10,4242,22,0,S,1000,,1460,,mss\n')


NGINX_CONF = """daemon off;
worker_processes 2;
worker_rlimit_nofile 16384;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  log_format timed '$msec $status $uri';
  access_log {d}/access.log timed;
  client_body_temp_path {d}/body;
  client_body_buffer_size 2m;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  # One budget for the whole server, as its capacity would be.
  limit_req_zone $server_name zone=fleet:1m rate={limit}r/s;
  limit_req_status 429;
{retry_map}  upstream sink {{
    server 127.0.0.1:{sink};
    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    server_name fleet;
    client_max_body_size 16m;
    location / {{
      limit_req zone=fleet burst={burst} nodelay;
{retry_header}      proxy_pass http://sink;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
"""


class Sink:
    def __init__(self, binary, workdir, port):
        self.binary, self.port = binary, port
        self.out = os.path.join(workdir, "events.jsonl")
        self.log = open(os.path.join(workdir, "sink.log"), "ab")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [self.binary, "--listen", f"127.0.0.1:{self.port}", "--out", self.out, "--quiet",
             "--api-key", API_KEY], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("the sink did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
        self.proc = None


class Arrivals(threading.Thread):
    """Reads the sink's output as it grows: when each numbered line first arrived."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.seen, self.stopping = path, {}, threading.Event()
        self.lock = threading.Lock()

    def run(self):
        offset, rest = 0, b""
        while not self.stopping.wait(0.25):
            try:
                with open(self.path, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                continue
            offset += len(chunk)
            data = rest + chunk
            cut = data.rfind(b"\n") + 1
            data, rest = data[:cut], data[cut:]
            now = time.time()
            with self.lock:
                for key in line_ids(data):
                    self.seen.setdefault(key, now)

    def count(self):
        with self.lock:
            return len(self.seen)

    def snapshot(self):
        with self.lock:
            return dict(self.seen)


def run_fleet(name, agent_binary, args, nginx_binary, root):
    d = os.path.join(root, name)
    os.makedirs(d)
    sink_port, port = free_port(), free_port()
    sink = Sink(os.path.abspath(args.sink), d, sink_port)
    sink.start()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(
            d=d, sink=sink_port, port=port, limit=args.limit, burst=args.burst,
            retry_map=(f'  map $status $retry_after {{ 429 {args.retry_after}; default ""; }}\n'
                       if args.retry_after else ""),
            retry_header=("      add_header Retry-After $retry_after always;\n"
                          if args.retry_after else "")))
    nginx = subprocess.Popen([nginx_binary, "-p", d, "-c", conf, "-e", os.path.join(d, "error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    agents, logs = [], []
    for i in range(args.agents):
        a = os.path.join(d, f"agent-{i:03}")
        os.makedirs(a)
        log = os.path.join(a, "filter.log")
        open(log, "w").close()
        cfg = os.path.join(a, "agent.json")
        with open(cfg, "w") as f:
            f.write(f'{{"server_url": "http://127.0.0.1:{port}", "api_key": "{API_KEY}", '
                    f'"agent_id": "fw-{i:03}", "enable_filterlog": true, "filterlog_path": "{log}", '
                    f'"batch_size": {args.batch_size}, "batch_interval_seconds": {args.interval}, '
                    f'"heartbeat_interval_seconds": {args.heartbeat}}}\n')
        os.chmod(cfg, 0o600)
        with open(os.path.join(a, "state.json"), "w") as f:
            f.write('{"filterlog_offset": 0, "suricata_offset": -1}\n')
        out = open(os.path.join(a, "agent.log"), "wb")
        agents.append(subprocess.Popen(
            [os.path.abspath(agent_binary), "-config", cfg, "-state", os.path.join(a, "state.json")],
            cwd=a, stdout=out, stderr=subprocess.STDOUT))
        logs.append(open(log, "a"))

    arrivals = Arrivals(sink.out)
    arrivals.start()
    written = [0] * args.agents
    before_recovery = None
    start = time.time()
    down_at, up_at = start + args.warm, start + args.warm + args.outage
    sink_down, next_look = False, 0.0
    print(f"{name}: {args.agents} agents of {agent_binary} against nginx on 127.0.0.1:{port}",
          flush=True)
    try:
        while True:
            now = time.time()
            due = int((now - start) * args.rate)
            for i, f in enumerate(logs):
                if written[i] < due:
                    f.write("".join(line(i, s) for s in range(written[i], due)))
                    f.flush()
                    written[i] = due
            if not sink_down and before_recovery is None and now >= down_at:
                sink.stop()
                sink_down = True
                print(f"{name}: sink down at {now - start:.0f} s", flush=True)
            if sink_down and now >= up_at:
                before_recovery = {i: n for i, n in enumerate(written)}
                sink.start()
                up_at, sink_down = time.time(), False
                print(f"{name}: sink back at {up_at - start:.0f} s", flush=True)
            if before_recovery is not None and now >= next_look:
                next_look = now + 1
                seen = arrivals.snapshot()
                drained = all((i, s) in seen for i, n in before_recovery.items() for s in range(n))
                if drained or now - up_at > args.recovery:
                    break
            time.sleep(0.1)
        for f in logs:
            f.close()
        total = sum(written)
        last, last_count = time.time(), arrivals.count()
        while arrivals.count() < total and time.time() - last < args.quiet:
            time.sleep(0.5)
            if arrivals.count() != last_count:
                last, last_count = time.time(), arrivals.count()
    finally:
        for p in agents:
            p.send_signal(signal.SIGTERM)
        for p in agents:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
        time.sleep(0.5)
        arrivals.stopping.set()
        arrivals.join()
        nginx.send_signal(signal.SIGQUIT)
        try:
            nginx.wait(10)
        except subprocess.TimeoutExpired:
            nginx.kill()
        sink.stop()
    with open(os.path.join(d, "access.log")) as f:
        requests = parse_access_log(f.read())
    seen = arrivals.snapshot()
    fig = figures(requests, start, up_at, dict(enumerate(written)), before_recovery or {}, seen)
    seconds = int(max([t for t, _, _ in requests] + [up_at]) - start) + 1
    rates = [sum(s.values()) for s in per_second(requests, start, seconds)]
    return {"figures": fig, "rates": rates, "delivered": delivered_per_second(seen, start, seconds),
            "down": args.warm, "up": up_at - start}


def plot(path, runs, args):
    c = png.Canvas(1100, 760)
    colours = {"before": (214, 80, 40), "after": (40, 100, 200)}
    x_max = max(len(r["rates"]) for r in runs.values())
    shade = (args.warm, args.warm + args.outage)
    png.panel(c, (0, 0, 1100, 380), "Requests a second at nginx (all statuses)",
              [(f"{n}: peak {r['figures'].peak_rate}/s", colours[n], r["rates"])
               for n, r in runs.items()],
              x_max, "seconds", marks=[(f"limit {args.limit}/s", args.limit)], shade=shade)
    png.panel(c, (0, 380, 1100, 760), "Lines delivered a second (first arrivals at the sink)",
              [(f"{n}: drained {r['figures'].drain_seconds or 0:.0f} s after", colours[n],
                r["delivered"]) for n, r in runs.items()],
              x_max, "seconds", shade=shade)
    c.save(path)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--old", required=True, help="the agent binary from before the work")
    p.add_argument("--new", required=True, help="the current agent binary")
    p.add_argument("--sink", required=True, help="the ingest-sink binary")
    p.add_argument("--agents", type=int, default=100)
    p.add_argument("--rate", type=float, default=2.0, help="lines a second per agent")
    p.add_argument("--batch-size", type=int, default=100)
    p.add_argument("--interval", type=int, default=10, help="batch_interval_seconds")
    p.add_argument("--heartbeat", type=int, default=30, help="heartbeat_interval_seconds")
    p.add_argument("--limit", type=int, default=20, help="nginx limit_req, requests a second")
    p.add_argument("--burst", type=int, default=40)
    p.add_argument("--retry-after", type=int, default=0,
                   help='seconds nginx puts in "Retry-After" with each 429; 0, the default: '
                        "none, as limit_req sends")
    p.add_argument("--warm", type=int, default=30)
    p.add_argument("--outage", type=int, default=60)
    p.add_argument("--recovery", type=int, default=180)
    p.add_argument("--quiet", type=int, default=90)
    p.add_argument("--png", default="fleet.png")
    p.add_argument("--keep", action="store_true", help="keep the run's directory")
    args = p.parse_args()
    nginx = next((n for n in NGINX_CANDIDATES if os.access(n, os.X_OK)), None)
    if nginx is None:
        print("fleet: nginx is not installed (scripts/install-deps installs it)", file=sys.stderr)
        return 2
    root = tempfile.mkdtemp(prefix="fleet-")
    runs = {}
    try:
        for name, binary in (("before", args.old), ("after", args.new)):
            runs[name] = run_fleet(name, binary, args, nginx, root)
            print(describe(name, runs[name]["figures"], args.limit, args.burst), flush=True)
        plot(args.png, runs, args)
        print(f"plot: {args.png}")
    finally:
        if args.keep:
            print(f"kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 0 if all(r["figures"].passed() for r in runs.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
