"""What a fleet run measured, from its records alone (no processes, no clock): nginx's access
log as requests per second by status, the sink's output as the first arrival of each numbered
line, and the figures and verdict drawn from both."""

import math
import re
from dataclasses import dataclass, field

REFUSALS = (429, 503)  # a server asking for less
# One filter log line of agent A, number S: '... [meta sequenceId="A:S"] ...'; in the sink's
# output the raw line sits inside a JSON string, its quotes escaped.
LINE_ID = re.compile(rb'sequenceId=\\?"(\d+):(\d+)\\?"')


def parse_access_log(text):
    """[(time, status, uri)] from lines "<msec> <status> <uri>"; other lines are skipped."""
    out = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        try:
            out.append((float(parts[0]), int(parts[1]), parts[2]))
        except ValueError:
            continue
    return out


def per_second(requests, start, seconds):
    """For each whole second [start + i, start + i + 1), i < seconds: {status: count}."""
    slots = [dict() for _ in range(seconds)]
    for t, status, _ in requests:
        i = math.floor(t - start)
        if 0 <= i < seconds:
            slots[i][status] = slots[i].get(status, 0) + 1
    return slots


def line_ids(chunk):
    """The (agent, seq) of every numbered line in a piece of the sink's output."""
    return [(int(a), int(s)) for a, s in LINE_ID.findall(chunk)]


@dataclass
class Figures:
    requests: int = 0
    peak_rate: int = 0            # the most requests nginx saw in one second
    peak_rate_after: int = 0      # the same, from the sink's return on
    refused: dict = field(default_factory=dict)   # status -> count, for 429 and 503
    outage_failures: int = 0      # 502s: the sink down behind the proxy
    written: int = 0
    delivered: int = 0            # distinct lines the sink holds
    lost: int = 0
    drain_seconds: float = None   # None: the backlog never drained

    def passed(self):
        return self.lost == 0 and self.drain_seconds is not None


def figures(requests, start, recovered, written_by_agent, written_before_recovery, arrivals):
    """The run's figures. `written_by_agent`: lines written per agent in all;
    `written_before_recovery`: per agent, the lines written before the sink came back;
    `arrivals`: {(agent, seq): time the sink first held it}."""
    f = Figures()
    f.requests = len(requests)
    last = max((t for t, _, _ in requests), default=start)
    slots = per_second(requests, start, int(last - start) + 1)
    counts = [sum(s.values()) for s in slots]
    f.peak_rate = max(counts, default=0)
    f.peak_rate_after = max(counts[max(int(recovered - start), 0):], default=0)
    for _, status, _ in requests:
        if status in REFUSALS:
            f.refused[status] = f.refused.get(status, 0) + 1
        elif status == 502:
            f.outage_failures += 1
    f.written = sum(written_by_agent.values())
    f.delivered = sum(1 for a, s in arrivals if s < written_by_agent.get(a, 0))
    f.lost = f.written - f.delivered
    latest = recovered
    for agent, n in written_before_recovery.items():
        for seq in range(n):
            t = arrivals.get((agent, seq))
            if t is None:
                return f
            latest = max(latest, t)
    f.drain_seconds = latest - recovered
    return f


def delivered_per_second(arrivals, start, seconds):
    """Distinct lines first held by the sink in each second."""
    out = [0] * seconds
    for t in arrivals.values():
        i = math.floor(t - start)
        if 0 <= i < seconds:
            out[i] += 1
    return out


def describe(name, f, limit, burst):
    refused = ", ".join(f"{n} x {s}" for s, n in sorted(f.refused.items())) or "none"
    drain = "never" if f.drain_seconds is None else f"{f.drain_seconds:.0f} s"
    return (f"{name}: {f.requests} requests, peak {f.peak_rate}/s ({f.peak_rate_after}/s after "
            f"the outage) against a limit of {limit}/s burst {burst}; refused {refused}; "
            f"{f.outage_failures} x 502 while the sink was down; backlog drained in {drain}; "
            f"{f.written} lines written, {f.delivered} delivered, {f.lost} lost")
