"""Reads a callgrind output file and splits its cost among the agent's components.

Every function's own cost (Ir, and the system calls it made) goes to the component its name,
its object or its source file names. A function of no component (the C and C++ libraries, the agent's base and
text helpers, template code from headers) passes its cost up to its callers, in proportion to
what each of its calls from them cost, until it reaches one that has a component; what
reaches a function nothing called (a thread's or the process's start) stays "other".
"""

import re
from collections import defaultdict

# The components in report order. A function is placed by its demangled name (_BY_NAME),
# else its object (_BY_OBJECT), else its source file (_BY_FILE): the first pattern that
# matches wins.
COMPONENTS = [
    "read and split",
    "parse",
    "event JSON",
    "batch body",
    "queue",
    "tracker",
    "sender",
    "libcurl",
    "other",
]

# Functions that belong elsewhere than their file's folder says (_BY_FILE below).
_BY_NAME = [
    # The source's push into the batcher's queue, and its wait for room there.
    (r"agent::Batcher::SubmitOrGiveUp", "queue"),
    # An alert's event, made beside the EVE line's parse.
    (r"agent::(suricataAlertToEvent|suricataTimestampToRFC3339Nano|normalizeSuricataTactic|"
     r"suricataSeverityToLevel)\b", "event JSON"),
    # The sources' line handlers (lambdas): the filter log line's event and its JSON; the
    # EVE line's look for an alert.
    (r"agent::runFilterLog\b", "event JSON"),
    (r"agent::suricataFollowOptions\b", "parse"),
]
_BY_NAME = [(re.compile(p), c) for p, c in _BY_NAME]

# Objects whose every function belongs to one component: libcurl and what it calls into.
_BY_OBJECT = [
    (re.compile(r"/lib(curl|nghttp2|ssl|crypto|z|psl|idn2|brotli|zstd|rtmp|ssh|gssapi|krb5|"
                r"k5crypto|lber|ldap|sasl2)[-.]"), "libcurl"),
    (re.compile(r"/libsimdjson\."), "parse"),
    (re.compile(r"/libdeflate\."), "sender"),
]

# The agent's own functions by the file their code comes from; the base and text helpers
# are in none, and go to their callers (but the JSON reader, the EVE line's parse).
_BY_FILE = [
    (re.compile(r"agents/common/follow/"), "read and split"),
    (re.compile(r"agents/opnsense/filterlog_parser|agents/common/text/json_reader"), "parse"),
    (re.compile(r"agents/common/eve/"), "parse"),
    (re.compile(r"agents/common/event/|agents/opnsense/filterlog_source"), "event JSON"),
    (re.compile(r"agents/common/batch/event_queue"), "queue"),
    (re.compile(r"agents/common/batch/|agents/common/pipeline/"), "batch body"),
    (re.compile(r"agents/common/delivery/"), "tracker"),
    (re.compile(r"agents/common/send/"), "sender"),
    (re.compile(r"agents/opnsense/"), "other"),
]


# Calls the C library answers from the vDSO, without entering the kernel, except under
# valgrind: their system calls are not counted.
_VDSO = re.compile(r"(__)?(clock_gettime|gettimeofday|time_syscall|time|clock_getres|getcpu)"
                   r"(@|$)")


def component_of(name, obj, file):
    """The component of a function, or None when its cost goes to its callers."""
    if name.startswith("std::_Function_handler<"):
        # A lambda called through std::function: the function it was written in.
        at = name.find(", agent::")
        if at >= 0:
            name = name[at + 2:]
    for pattern, comp in _BY_NAME:
        if pattern.match(name):
            return comp
    for pattern, comp in _BY_OBJECT:
        if pattern.search(obj):
            return comp
    if file:
        for pattern, comp in _BY_FILE:
            if pattern.search(file):
                return comp
    return None


class Profile:
    """One callgrind output file: per function its own cost and its calls' costs."""

    def __init__(self, path):
        self.events = []
        self.self_cost = defaultdict(lambda: None)  # fn -> [cost per event]
        self.calls = defaultdict(lambda: defaultdict(lambda: None))  # callee -> caller -> cost
        self.obj = {}
        self.file = {}
        self._agent_files = defaultdict(lambda: defaultdict(int))  # fn -> agent file -> Ir
        self._read(path)
        sys_events = [i for i, e in enumerate(self.events) if e.startswith("sys")]
        for fn, costs in self.self_cost.items():
            if _VDSO.match(fn):
                for i in sys_events:
                    costs[i] = 0

    def _add(self, table, key, costs):
        have = table[key]
        if have is None:
            table[key] = list(costs)
        else:
            for i, c in enumerate(costs):
                have[i] += c

    def _read(self, path):
        names = {"ob": {}, "fl": {}, "fn": {}}
        kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
                   "cfl": "fl", "fn": "fn", "cfn": "fn"}

        def name(kind, value):
            # "(id) name" defines an id, "(id)" uses one, a bare name is itself.
            table = names[kind_of[kind]]
            if value.startswith("("):
                close = value.index(")")
                ident = value[1:close]
                rest = value[close + 1:].strip()
                if rest:
                    table[ident] = rest
                return table.get(ident, ident)
            return value

        ob = fl = fn = ""
        cost_file = ""  # the file of the cost lines that follow: fl, or an inlined one
        cob = cfn = None
        call_pending = False
        n_events = 0
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line or line[0] == "#":
                    continue
                c = line[0]
                if c.isdigit() or c in "+-*":
                    parts = line.split()
                    # Positions first (one, "line"), then the costs, missing ones zero.
                    costs = [int(x) for x in parts[1:]]
                    costs += [0] * (n_events - len(costs))
                    if call_pending:
                        self._add(self.calls[cfn], fn, costs)
                        call_pending = False
                        cob = cfn = None
                    else:
                        self._add(self.self_cost, fn, costs)
                        if "/agents/" in cost_file and costs:
                            self._agent_files[fn][cost_file] += costs[0]
                    continue
                key, _, value = line.partition("=")
                if key == "events" or line.startswith("events:"):
                    self.events = line.split(":", 1)[1].split()
                    n_events = len(self.events)
                elif key == "ob":
                    ob = name(key, value)
                elif key == "fl":
                    fl = cost_file = name(key, value)
                elif key in ("fi", "fe"):
                    cost_file = name(key, value)
                elif key in ("cfi", "cfl"):
                    name(key, value)
                elif key == "fn":
                    fn = name(key, value)
                    cost_file = fl
                    self.obj.setdefault(fn, ob)
                    self.file.setdefault(fn, fl)
                elif key == "cob":
                    cob = name(key, value)
                elif key == "cfn":
                    cfn = name(key, value)
                    self.obj.setdefault(cfn, cob if cob is not None else ob)
                elif key == "calls":
                    call_pending = True

    def source_file(self, fn):
        """The agent's file a function's code comes from: its own file, or, when callgrind
        names a header inlined at its start, the agent's file most of its cost lies in."""
        own = self.file.get(fn, "")
        files = self._agent_files.get(fn)
        if "/agents/" in own or not files:
            return own
        return max(files.items(), key=lambda kv: kv[1])[0]

    def component(self, fn):
        return component_of(fn, self.obj.get(fn, ""), self.source_file(fn))

    def by_component(self):
        """{component: [cost per event]}, the costs of every function placed."""
        n = len(self.events)
        result = {c: [0] * n for c in COMPONENTS}
        comp = {fn: self.component(fn) for fn in set(self.self_cost) | set(self.calls)}

        # Each unplaced function's share of each caller: its calls from that caller's cost
        # over all its calls' cost (Ir), self calls left out.
        shares = {}
        for callee, callers in self.calls.items():
            if comp.get(callee) is not None:
                continue
            weights = {c: v[0] for c, v in callers.items() if c != callee and v[0] > 0}
            total = sum(weights.values())
            if total > 0:
                shares[callee] = {c: w / total for c, w in weights.items()}

        pending = defaultdict(lambda: [0.0] * n)
        for fn, costs in self.self_cost.items():
            target = comp.get(fn)
            if target is not None:
                for i in range(n):
                    result[target][i] += costs[i]
            else:
                for i in range(n):
                    pending[fn][i] += costs[i]

        # Pass the unplaced costs up until (nearly) nothing is left; recursion among unplaced
        # functions only delays it.
        for _ in range(200):
            if not pending:
                break
            moved = defaultdict(lambda: [0.0] * n)
            for fn, costs in pending.items():
                callers = shares.get(fn)
                if not callers:
                    for i in range(n):
                        result["other"][i] += costs[i]
                    continue
                for caller, share in callers.items():
                    target = comp.get(caller)
                    dest = result[target] if target is not None else moved[caller]
                    for i in range(n):
                        dest[i] += costs[i] * share
            pending = {fn: c for fn, c in moved.items() if any(abs(x) > 0.5 for x in c)}
        for fn, costs in pending.items():
            for i in range(n):
                result["other"][i] += costs[i]
        return result

    def total(self):
        """The sums of every function's own costs: callgrind's totals, less the vDSO's calls."""
        n = len(self.events)
        sums = [0] * n
        for costs in self.self_cost.values():
            for i in range(n):
                sums[i] += costs[i]
        return sums

    def unplaced_top(self, limit=15):
        """The functions of most own Ir that went to their callers, for checking the patterns."""
        rows = []
        for fn, costs in self.self_cost.items():
            if self.component(fn) is None:
                rows.append((costs[0], fn, self.obj.get(fn, "")))
        rows.sort(reverse=True)
        return rows[:limit]
