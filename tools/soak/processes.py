"""The processes: the agent (each run of it an Instance, sampled for memory and threads from
/proc), the ingest sink on its port with its control endpoint, and the certificates of its
HTTPS. Only this tool is Linux-only, for /proc; the agent stays portable.

The body-size limit: MAX_BODY_ON is sent to /control/mode to make the sink answer 413 to bodies
over N bytes, and MAX_BODY_OFF to lift it. A sink that does not know it answers 400; the soak
notes that once and goes on. N is kept far above one numbered event, so only hostile lines can
be too large alone (the agent drops such an event by design).
"""

import http.client
import json
import os
import re
import signal
import ssl
import subprocess
import time


API_KEY = "soak-key"
MAX_BODY_ON = "max-body-bytes={}"
MAX_BODY_OFF = "max-body-bytes=0"
# A failed send as the agent logs it, with the pause before its retry.
RETRY = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) send failed .*?retrying in "
                   r"((?:(\d+)m)?(?:([\d.]+)s)?|([\d.]+)ms):", re.M)
# The agent logs a run of failed sends at its first failure, then at most once a minute,
# then once when delivery works again; between those lines it retries unannounced, each
# pause at most a minute.
SEND_RUN = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) send "
                      r"(failed \(|failed \d+ more times|works again)", re.M)
LONGEST_PAUSE = 60


class SoakError(Exception):
    """A failure of the soak itself, not of the agent."""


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


def open_paths(pid):
    """The paths of the files the process holds open."""
    out = []
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return out
    for fd in fds:
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
    return out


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


class Agent:
    """The agent's runs: started from the same configuration and state file each time, stopped
    with SIGTERM or SIGKILL, reaped, and judged by how each run ended."""

    def __init__(self, binary, config_path, state_path, workdir, journal, file_id):
        self.binary, self.config_path, self.state_path = binary, config_path, state_path
        self.dir, self.journal = workdir, journal
        self.file_id = file_id  # inode -> the soak's name of the file, for the saved positions
        self.log_path = os.path.join(workdir, "agent.log")
        self.instances = []
        self.current = None
        self.unexpected_exits = []

    def running(self):
        """The instance running now (not yet told to stop), or None."""
        a = self.current
        return a if a is not None and a.stopped is None else None

    def stop(self, t, how, final=False):
        a = self.current
        a.sample()
        a.stopped, a.how, a.final = t, how, final
        self.journal.note(t, f"agent #{a.number} SIG{how} (pid {a.pid}, up {t - a.started:.1f}s)")
        a.popen.send_signal(signal.SIGTERM if how == "TERM" else signal.SIGKILL)

    def start(self, t, why):
        a = self.current
        if a is not None:
            if a.stopped is None:
                return
            try:
                a.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.journal.note(t, f"  agent #{a.number} did not exit within 10 s of "
                                     f"SIG{a.how}; KILL")
                self.journal.count("agent slow to stop")
                a.popen.kill()
                a.popen.wait()
            self.reaped(a)
        number = len(self.instances) + 1
        with open(self.log_path, "ab") as log:
            log.write(f"=== soak: agent #{number} starting at soak time {t:.2f}\n".encode())
            log.flush()
            popen = subprocess.Popen(
                [self.binary, "-config", self.config_path, "-state", self.state_path],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir)
        a = Instance(number, popen, t)
        self.instances.append(a)
        self.current = a
        self.journal.count("agent starts")
        self.journal.note(t, f"agent #{number} start ({why}) pid {a.pid}; "
                             f"saved: {self.saved_words()}")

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
            fid = self.file_id(ident.get("inode"))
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

    def exited_unasked(self, t):
        """Samples the running instance; True when it is gone without being asked (noted as
        an unexpected exit), as a supervisor would see it."""
        a = self.current
        if a is not None and a.popen.poll() is None:
            a.sample()
        elif a is not None and a.stopped is None:
            a.stopped, a.how = t, "exit"
            self.unexpected_exits.append((t, a.number, a.popen.returncode, None))
            self.journal.note(t, f"agent #{a.number} EXITED by itself, status "
                                 f"{a.popen.returncode}")
            return True
        return False

    def stop_for_good(self, t):
        """The last stop, at the end of the soak."""
        a = self.current
        if a is not None and a.stopped is None:
            self.stop(t, "TERM", final=True)
            try:
                a.popen.wait(10)
            except subprocess.TimeoutExpired:
                a.popen.kill()
                a.popen.wait()
                self.journal.count("agent slow to stop")
            self.reaped(a)

    def kill_all(self):
        for a in self.instances:
            if a.popen.poll() is None:
                a.popen.kill()

    def retries_end(self):
        """When the last retry the agent has announced is due (wall clock), or 0. The agent
        logs each failed send with its pause ("retrying in 1m0s"); a retry may then take up
        to the 15 s request limit."""
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            return 0
        last = 0
        for m in RETRY.finditer(text):
            at = time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
            pause = float(m.group(3) or 0) * 60 + float(m.group(4) or 0) + \
                float(m.group(5) or 0) / 1000
            last = max(last, at + 1 + pause + 15)
        # A run of failures still open at the last line goes on retrying unannounced.
        runs = list(SEND_RUN.finditer(text))
        if runs and runs[-1].group(2) != "works again":
            at = time.mktime(time.strptime(runs[-1].group(1), "%Y/%m/%d %H:%M:%S"))
            last = max(last, at + 1 + LONGEST_PAUSE + 15)
        return last

    def log_findings(self):
        """What the agent's log says that a reader of the report should see."""
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            return []
        findings = []
        sends = text.count("send failed (") + sum(
            int(n) for n in re.findall(r"send failed (\d+) more times", text))
        beats = text.count("heartbeat failed:") + sum(
            int(n) for n in re.findall(r"heartbeat failed (\d+) more times", text))
        findings.append(f"agent log: {sends} send failures, {beats} heartbeat failures")
        for line in text.splitlines():
            body = line[20:] if len(line) > 20 and line[4] == "/" else line
            if body.startswith(("filterlog:", "suricata:", "config error", "client error")):
                findings.append(f"AGENT SAYS: {line[:200]}")
        return findings[:30]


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
