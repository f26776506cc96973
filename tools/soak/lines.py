"""Lines: every numbered line is a pure function of (seed, sequence number), so the checker can
regenerate what the sink should hold and catch an event built from a piece of a line, or from two
lines run together, whatever the cut.

A filter log line carries its number in its header (sequenceId="N" or filterlog[N]) and the
event's FilterlogRaw must equal the regenerated line exactly; an alert carries it as
signature_id, and its title, ports and severity must match. Hostile lines carry a mark instead
and are never counted.
"""

import re

ALERT_PERCENT = 30
MAX_LINE_BYTES = 1 << 20  # the agent's max_line_bytes in the soak's configuration

M64 = (1 << 64) - 1


def mix(seed, seq, salt):
    """A 64-bit hash (splitmix64's finaliser)."""
    x = (seq * 0x9E3779B97F4A7C15 + seed * 0xBF58476D1CE4E5B9 + salt * 0x94D049BB133111EB) & M64
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & M64
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


IFACES = ("vtnet0", "vtnet1", "igb0", "igb1", "em0", "lagg0_vlan20")
PORTS = (22, 53, 80, 123, 443, 3389, 8080)
TCP_OPTIONS = ("mss", "mss;sackOK;TS;nop;wscale", "mss;nop;nop;sackOK", "")


def filter_text(seed, seq):
    """One filter log record, without its newline."""
    h = mix(seed, seq, 1)
    action = "pass" if h & 3 == 0 else "block"
    direction = "out" if h & 4 else "in"
    iface = IFACES[(h >> 3) % len(IFACES)]
    rule = (h >> 8) % 200
    tracker = 1000000000 + (h >> 16) % 5000
    sport = 1024 + (h >> 20) % 60000
    dport = PORTS[(h >> 36) % len(PORTS)]
    a, b, c = (h >> 40) & 255, (h >> 48) & 255, (h >> 56) & 255
    kind = (h >> 29) % 5
    head = f"{rule},,,{tracker},{iface},match,{action},{direction}"
    if kind == 0:
        opts = TCP_OPTIONS[(h >> 33) % len(TCP_OPTIONS)]
        csv = (f"{head},4,0x0,,64,{(h >> 12) & 65535},0,DF,6,tcp,60,198.51.{a}.{b},192.0.2.{c},"
               f"{sport},{dport},0,S,{h & 0xFFFFFFFF},,64240,,{opts}")
    elif kind == 1:
        csv = (f"{head},4,0x0,,128,{(h >> 12) & 65535},0,none,17,udp,{40 + a},203.0.113.{b},"
               f"192.0.2.{c},{sport},{dport},{20 + a}")
    elif kind == 2:
        csv = (f"{head},4,0x0,,64,{(h >> 12) & 65535},0,none,1,icmp,84,198.51.{a}.{b},"
               f"192.0.2.{c},request,{sport},{b}")
    elif kind == 3:
        csv = (f"{head},6,0x00,0x{a:05x},64,tcp,6,40,2001:db8:{a:x}::{b:x},2001:db8:1::{c:x},"
               f"{sport},{dport},20,S,{h & 0xFFFFFFFF},,64800,,mss")
    else:
        csv = (f"{head},6,0x00,0x0,64,udp,17,{40 + c},2001:db8::{a:x}:{b:x},2001:db8:1::53,"
               f"{sport},53,{40 + c}")
    minute, second, milli = (h >> 7) % 60, (h >> 13) % 60, (h >> 19) % 1000
    if (h >> 60) & 3:
        return (f"<134>1 2024-05-01T13:{minute:02}:{second:02}.{milli:03}+02:00 fw1 filterlog "
                f"4242 - [meta sequenceId=\"{seq}\"] {csv}")
    return f"May  1 13:{minute:02}:{second:02} fw1 filterlog[{seq}]: {csv}"


FILTER_SEQ = re.compile(r'sequenceId="(\d+)"\]|filterlog\[(\d+)\]:')

CATEGORIES = ("Attempted Information Leak", "Web Application Attack", "Misc activity",
              "Potentially Bad Traffic")
APP_PROTOS = ("tls", "http", "dns", "ssh")
OTHER_TYPES = ("flow", "dns", "http", "tls", "stats", "fileinfo")


def eve_is_alert(seed, seq):
    return mix(seed, seq, 2) % 100 < ALERT_PERCENT


def eve_alert_fields(seed, seq):
    """What the event of alert `seq` must hold."""
    h = mix(seed, seq, 3)
    return {
        "rule.title": f"soak alert {seq} " + "x" * ((h >> 8) % 160),
        "signature_id": seq,
        "src_port": 1024 + (h >> 20) % 60000,
        "dest_port": PORTS[(h >> 36) % len(PORTS)],
        "severity": 1 + (h >> 40) % 4,
        "category": CATEGORIES[(h >> 44) % len(CATEGORIES)],
    }


def eve_text(seed, seq):
    """One EVE record, without its newline."""
    h = mix(seed, seq, 3)
    micros = (h >> 2) % 1000000
    ts = f"2024-05-01T13:{(h >> 50) % 60:02}:{(h >> 56) % 60:02}.{micros:06}+0200"
    if not eve_is_alert(seed, seq):
        kind = OTHER_TYPES[h % len(OTHER_TYPES)]
        return (f'{{"timestamp":"{ts}","flow_id":{seq},"in_iface":"vtnet0","event_type":"{kind}",'
                f'"src_ip":"192.0.2.{h & 255}","src_port":{h % 65536},"dest_ip":"198.51.100.7",'
                f'"dest_port":53,"proto":"UDP",'
                f'"{kind}":{{"soak":{seq},"pad":"{"y" * (h % 90)}"}}}}')
    f = eve_alert_fields(seed, seq)
    app = APP_PROTOS[(h >> 12) % len(APP_PROTOS)]
    meta = ""
    if h & 1:
        meta = (',"metadata":{"mitre_technique_id":["T1190"],'
                '"mitre_tactic_name":["Initial_Access"],'
                '"created_at":["2024_05_01"]}')
    return (f'{{"timestamp":"{ts}","flow_id":{seq},"in_iface":"vtnet0","event_type":"alert",'
            f'"src_ip":"203.0.113.{(h >> 24) & 255}","src_port":{f["src_port"]},'
            f'"dest_ip":"192.0.2.10","dest_port":{f["dest_port"]},"proto":"TCP",'
            f'"app_proto":"{app}",'
            f'"alert":{{"action":"allowed","gid":1,"signature_id":{seq},"rev":1,'
            f'"signature":"{f["rule.title"]}","category":"{f["category"]}",'
            f'"severity":{f["severity"]}{meta}}},"flow":{{"pkts_toserver":3,"pkts_toclient":2}}}}')


def line_bytes(source, seed, seq):
    text = filter_text(seed, seq) if source == "filter" else eve_text(seed, seq)
    return text.encode() + b"\n"


def deliverable(source, seed, seq):
    return source == "filter" or eve_is_alert(seed, seq)


HOSTILE = "SOAK-HOSTILE"


def hostile_line(source, hid, kind, size):
    """A line that is never counted; marked so that its event is known, whatever it holds."""
    mark = f"{HOSTILE}-{source}-{hid}"
    if kind == "nul":
        return b"\0" * size + b"\n"  # a NUL run, as a crash leaves in a preallocated log
    if kind == "utf8":
        junk = b"\xff\xfe\xc3\x28\xe2\x82\xed\xa0\x80\xf4\x90\x80\x80" * (size // 13 + 1)
        if source == "eve":
            head = f'{{"event_type":"alert","alert":{{"signature_id":0,"signature":"{mark} '
            return head.encode() + junk[:size] + b'"}}\n'
        return mark.encode() + b" " + junk[:size] + b"\n"
    if kind == "garbage":
        if source == "eve":
            return f'{{"event_type":"alert", {mark} not json'.encode() + b"\n"
        return f"{mark} \x01\x1b[31m,,,,block,in,4,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,".encode() + b"\n"
    # long: hundreds of KiB, or over max_line_bytes
    if source == "eve":
        return (f'{{"event_type":"alert","alert":{{"signature_id":0,"signature":"{mark} '
                + "L" * size + '"}}\n').encode()
    return (mark + " " + "L" * size + "\n").encode()


NEVER = "SOAK-NEVER"
NEVER_MARK = re.compile(rb"SOAK-NEVER\[([^\]]+)\]")


def never_line(source, name, n):
    """A line of a file beside the logs that is never to be read, in the log's own format
    (an alert, a filter log record), marked with the file's name."""
    mark = f"{NEVER}[{name}] {n}"
    if source == "eve":
        return (f'{{"timestamp":"2024-05-01T13:00:00.000000+0200","flow_id":{n},'
                f'"event_type":"alert","src_ip":"203.0.113.9","src_port":4444,'
                f'"dest_ip":"192.0.2.10","dest_port":443,"proto":"TCP",'
                f'"alert":{{"action":"allowed","gid":1,"signature_id":{n},"rev":1,'
                f'"signature":"{mark}","category":"Misc activity","severity":2}}}}\n').encode()
    return (f"<134>1 2024-05-01T13:00:00.000+02:00 fw1 filterlog 4242 - [meta sequenceId=\"{n}\"]"
            f" 5,,,1000000103,igb0,match,block,in,4,0x0,,64,0,0,DF,6,tcp,60,198.51.100.1,"
            f"192.0.2.1,1024,22,0,S,1,,64240,,mss {mark}\n").encode()
