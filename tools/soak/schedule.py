"""The schedule: every action (its kind, parameters and moment on the soak's clock) comes from
the seed, through one random stream per activity, merged by time; actions run in that order, so
the same seed, time and fault mix give the same schedule, and only the agent's own timing varies
between runs.
"""

import datetime
import heapq
import random

from soak.lines import MAX_LINE_BYTES

CI_SEEDS = (18, 22, 81)  # together they bring every fault kind, layout and TLS both ways
CI_SECONDS = 36
TICK = 0.05  # writers append every 50 ms
FAULT_KINDS = ("hostile", "split", "rotate", "server", "sink-down", "agent", "state",
               "crash-nul", "clock-step", "rename-gap", "truncate-blocked", "held-bound",
               "link-gaps", "link-lag", "writer-back", "future-day", "many-days", "strays")
# The faults of OPNsense's per-day filter log: a run with any of them starts in that layout.
DAILY_FAULTS = ("link-gaps", "link-lag", "writer-back", "future-day", "many-days")
# What --ci injects unless --faults says otherwise: every fault.
CI_FAULTS = FAULT_KINDS
# How long a writer goes on appending to a file after it was rotated away (syslogd before its
# signal, syslog-ng before the day's file), in seconds.
LATE_WRITER = (0.3, 3.0)
# One rotation in about seven follows the one before this soon, in seconds: sooner than the
# agent looks again, so the file between is never under the name when it looks.
QUICK_ROTATION = (0.3, 1.5)


def fmt_t(t):
    """A moment on the soak's clock, as every log line shows it."""
    return f"{t:7.2f}"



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


def rotation_stream(rng, source, seconds, layout, windows=()):
    """`windows`: (start, end) of the day episodes: the filter log is in the per-day layout
    through each (made so just before it when it is plain), and stays in it."""
    t = rng.uniform(2.0, 6.0)
    prev, wi = 0.0, 0
    if source == "filter":
        plain = Deck(rng, [("rename", 3), ("rename-late", 2), ("copytruncate", 1), ("to-daily", 1)])
        daily = Deck(rng, [("day", 2), ("day-late-writer", 1), ("day-late-link", 1),
                           ("to-plain", 1)])
    else:
        plain = Deck(rng, [("rename", 3), ("rename-late", 2), ("copytruncate", 1)])
        daily = None
    while t < seconds:
        while wi < len(windows) and windows[wi][1] < t:
            if layout == "plain" and prev < windows[wi][0]:
                break  # a window between two rotations: made daily before it
            wi += 1
        inside = wi < len(windows) and windows[wi][0] <= t
        if inside and layout == "plain":
            yield max(prev, windows[wi][0] - 0.3), "rotate", {"source": source,
                                                               "kind": "to-daily", "late": 0.0}
            layout = "daily"
            wi += windows[wi][1] < t
        kind = (daily if layout == "daily" else plain).draw()
        if kind == "to-plain" and wi < len(windows) and windows[wi][0] <= t <= windows[wi][1]:
            kind = "day"
        p = {"source": source, "kind": kind}
        if kind in ("rename-late", "day-late-writer", "day-late-link"):
            p["late"] = rng.uniform(*LATE_WRITER)
        elif kind in ("to-daily", "to-plain"):
            p["late"] = rng.choice((0.0, rng.uniform(0.3, 2.0)))
        yield t, "rotate", p
        prev = t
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


def stop_how(rng):
    return "TERM" if rng.random() < 0.5 else "KILL"


def restarts_within(rng, start, end, most):
    """Up to `most` stops (SIGTERM or SIGKILL), each followed by a start, all between `start`
    and `end`."""
    out = []
    t = start
    for _ in range(rng.randint(1, most)):
        t += rng.uniform(0.2, max(0.3, (end - t) / 2))
        pause = rng.uniform(0.2, 3.0)
        if t + pause >= end:
            break
        out += [(t, "agent-stop", {"how": stop_how(rng)}), (t + pause, "agent-start", {})]
        t += pause
    return out


def episodes(rng, seconds, first, make):
    """The actions of episodes one after the other, each list sorted by time."""
    t = first
    while t < seconds:
        actions, t = make(t)
        for item in sorted(actions, key=lambda x: x[0]):
            if item[0] < seconds:
                yield item


DAY_EPISODES = ("link-lag", "writer-back", "future-day")


def day_episodes(rng, seconds, kinds):
    """OPNsense's day files as they are, one episode at a time. Each begins with a day that
    lasts (a day change, the link re-pointed at once, then no day change for 6.5 to 9 s), so
    that the day before is finished and the link's day is the saved file when the episode
    strikes:
    - link-lag: the new day's file written at once and latest.log re-pointed 5 to 60 s later
      (its periodic job runs late after midnight; the soak's days go on changing every few
      seconds and the link follows none of them); the agent stopped (SIGTERM or SIGKILL) just
      before the day changed or in its first seconds, started during the lag, and stopped and
      started again later in it;
    - writer-back: the writer at yesterday's file for 2 to 15 s (syslog-ng flushing late, a
      time zone change), the agent stopped and started again meanwhile or just after;
    - future-day: a clock ahead at boot (the agent stopped, the writer and the link at a day 1
      to 12 days ahead, the agent started); NTP steps the clock back 5.5 to 12 s later and the
      writer goes on at the days as they are while the link names the future day; the agent
      stopped and started again while it does.
    Returns the episodes' actions, and the windows they take."""
    deck = Deck(rng, [(k, 1) for k in kinds])
    out = []

    def make(t):
        kind = deck.draw()
        settle = rng.uniform(6.5, 9.0)
        if kind == "link-lag":
            lag = rng.choice((rng.uniform(5.0, 20.0), rng.uniform(20.0, 60.0)))
            quiet, end = t, t + lag
            actions = [(t, "day-lag", {"lag": round(lag, 2)}), (end, "link-release", {})]
            if rng.random() < 0.35:
                stop, start = t - rng.uniform(0.2, 2.0), t + rng.uniform(0.3, 3.0)
            else:
                stop = t + rng.uniform(0.1, 3.0)
                start = stop + rng.uniform(0.2, 2.0)
            actions += [(stop, "agent-stop", {"how": stop_how(rng)}),
                        (start, "agent-start", {})]
            actions += restarts_within(rng, start + 0.5, end, 2)
        elif kind == "writer-back":
            dur = rng.uniform(2.0, 15.0)
            quiet = end = t + dur + 3.0
            actions = [(t, "writer-back", {"dur": round(dur, 2)})]
            actions += restarts_within(rng, t, end, 2)
        else:
            ahead_for = rng.uniform(5.5, 12.0)
            quiet, end = t + ahead_for, t + ahead_for + 15.0
            actions = [(t - 0.1, "agent-stop", {"how": stop_how(rng)}),
                       (t, "future-day", {"ahead": rng.choice((2, 3, 4, rng.randint(5, 12)))}),
                       (t + rng.uniform(0.3, 1.5), "agent-start", {}),
                       (t + ahead_for, "ntp-step", {})]
            actions += restarts_within(rng, t + ahead_for, end, 2)
        actions.append((t - settle, "day-settle", {"until": quiet}))
        out.append((t - settle - 1.0, end + 0.5))
        return actions, end + settle + rng.uniform(4.0, 25.0)
    actions = list(episodes(rng, seconds, rng.uniform(12.0, 20.0), make))
    return actions, out


def stray_stream(rng, seconds):
    """Files beside the logs that are never to be read, written again now and then."""
    t = rng.uniform(1.0, 4.0)
    while t < seconds:
        yield t, "stray", {"source": rng.choice(("filter", "eve")), "pick": rng.randrange(1000)}
        t += rng.uniform(1.0, 6.0)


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
    days = [k for k in DAY_EPISODES if k in faults]
    # The stream's name makes the CI seeds bring one episode of each kind.
    day_actions, windows = day_episodes(rng("days-2:" + ",".join(days)), seconds, days) \
        if days else ([], [])
    if "rotate" in faults:
        streams += [rotation_stream(rng("rot:filter"), "filter", seconds, layout, windows),
                    rotation_stream(rng("rot:eve"), "eve", seconds, "plain")]
    streams.append(sink_stream(rng("sink"), seconds, faults))
    if "agent" in faults:
        streams.append(agent_stream(rng("agent"), seconds))
    if "state" in faults:
        streams.append(state_stream(rng("state"), seconds))
    # The faults added later: streams of their own, after the others, so that a seed's schedule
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
    if days:
        streams.append(iter(day_actions))
    if "strays" in faults:
        streams.append(stray_stream(rng("strays"), seconds))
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
    if any(k in faults for k in DAILY_FAULTS):
        choices["layout"] = "daily"  # as the run starts it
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
