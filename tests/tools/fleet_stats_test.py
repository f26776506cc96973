"""The fleet simulation's pure parts: nginx's access log as requests a second by status, the
numbered lines found in the sink's output, and the figures and verdict of a run."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from fleet.stats import figures, line_ids, parse_access_log, per_second  # noqa: E402

LOG = """1000.250 200 /v1/events
1000.900 429 /v1/events
garbage line
1001.000 200 /v1/heartbeat
1001.999 503 /v1/events
1003.100 502 /v1/events
1003.200 429 /v1/events
"""


class AccessLogTest(unittest.TestCase):
    def test_requests_fall_in_their_whole_second_and_odd_lines_are_skipped(self):
        requests = parse_access_log(LOG)
        self.assertEqual(len(requests), 6)
        self.assertEqual(per_second(requests, 1000.0, 4),
                         [{200: 1, 429: 1}, {200: 1, 503: 1}, {}, {502: 1, 429: 1}])

    def test_requests_outside_the_span_are_left_out(self):
        self.assertEqual(per_second(parse_access_log(LOG), 1001.0, 1), [{200: 1, 503: 1}])


class LineIdsTest(unittest.TestCase):
    def test_ids_are_read_with_and_without_escaped_quotes(self):
        out = (b'{"raw":"<134>1 ... [meta sequenceId=\\"7:12\\"] 96,,,fleet"}\n'
               b'{"raw":"[meta sequenceId="3:0"]"}\n{"raw":"no id"}\n')
        self.assertEqual(line_ids(out), [(7, 12), (3, 0)])


class FiguresTest(unittest.TestCase):
    # Two agents; the sink back at 1002; agent 0 wrote 3 lines (2 before), agent 1 wrote 2 (1).
    WRITTEN = {0: 3, 1: 2}
    BEFORE = {0: 2, 1: 1}

    def run_figures(self, arrivals):
        return figures(parse_access_log(LOG), 1000.0, 1002.0, self.WRITTEN, self.BEFORE, arrivals)

    def test_a_run_that_delivered_everything_passes_with_its_figures(self):
        f = self.run_figures({(0, 0): 1000.5, (0, 1): 1004.0, (0, 2): 1009.0, (1, 0): 1006.5,
                              (1, 1): 1003.0})
        self.assertEqual((f.requests, f.peak_rate, f.peak_rate_after), (6, 2, 2))
        self.assertEqual(f.refused, {429: 2, 503: 1})
        self.assertEqual(f.outage_failures, 1)
        self.assertEqual((f.written, f.delivered, f.lost), (5, 5, 0))
        # The last line written before the return arrived 4.5 s after it; later lines count not.
        self.assertEqual(f.drain_seconds, 4.5)
        self.assertTrue(f.passed())

    def test_a_line_never_delivered_fails_and_a_backlog_line_missing_never_drains(self):
        cases = [
            # (arrivals, lost, drain_seconds)
            ({(0, 0): 1000.5, (0, 1): 1004.0, (1, 0): 1003.0, (1, 1): 1003.0}, 1, 2.0),
            ({(0, 0): 1000.5, (0, 2): 1004.0, (1, 0): 1003.0, (1, 1): 1003.0}, 1, None),
            # Duplicates and lines past what was written are not deliveries.
            ({(0, 0): 1000.5, (0, 1): 1004.0, (0, 7): 1003.0, (1, 0): 1003.0}, 2, 2.0),
        ]
        for arrivals, lost, drain in cases:
            with self.subTest(arrivals=arrivals):
                f = self.run_figures(arrivals)
                self.assertEqual(f.lost, lost)
                self.assertEqual(f.drain_seconds, drain)
                self.assertFalse(f.passed())


if __name__ == "__main__":
    unittest.main()
