"""Everything that sends a new camera back to asking for a code, in one run: a code
that is not JSON, an empty token, a network the supplicant refuses, a link that
fails, a supplicant that never reports, and no code at all for 30 s. The daemon
keeps running through all of it."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import run_tests  # noqa: E402
import setupbench as sb  # noqa: E402

BENCH = None
CONFIG_ERROR = "Advertising configuration error"
CONNECTION_ERROR = "Advertising connection to temporal config error"


class SetupFailures(unittest.TestCase):
    def test_back_to_the_code(self):
        sb.seed_new_camera(BENCH)
        BENCH.sim_folder()
        with BENCH.daemon() as d:
            d.wait_state("Waiting Configuration", 60)
            # Not JSON (and the key inside must not leak through the parser's message).
            BENCH.sim_qr('{"network":{"ssid":"TestNet","wpa":true,"psk":"%s"' % sb.PSK)
            at, _ = d.wait_state(CONFIG_ERROR, 30)
            BENCH.sim_qr(json.dumps({"network": {"ssid": "TestNet", "wpa": False}, "token": ""}))
            at, _ = d.wait_for(r"to <%s>$" % CONFIG_ERROR, 30, at + 1)
            # A network the supplicant refuses: the code was wrong, not the daemon.
            BENCH.sim("wifi", "badconfig")
            BENCH.sim_qr(sb.wpa_code())
            at, _ = d.wait_for(r"to <%s>$" % CONFIG_ERROR, 30, at + 1)
            BENCH.sim("wifi", "fail")
            at, _ = d.wait_for(r"to <%s>$" % CONNECTION_ERROR, 30, at + 1)
            BENCH.sim("wifi", "silent")
            d.wait_for(r"to <Connecting to temporal configuration>$", 30, at + 1)
            at, _ = d.wait_for(r"to <%s>$" % CONNECTION_ERROR, 45, at + 1)
            BENCH.sim("qr.png", None)
            at, _ = d.wait_for(r"to <Waiting Configuration>$", 30, at + 1)
            began = time.monotonic()
            d.wait_for(r"to <Advertising waiting configuration>$", 45, at + 1)
            waited = time.monotonic() - began
            # The QR prompt starts on the playback thread: it is on the speaker before the stop.
            deadline = time.monotonic() + 15
            while BENCH.prompts()[-1:] != ["show_qr"] and time.monotonic() < deadline:
                time.sleep(0.1)
            path = sb.state_numbers(d)
            text = "\n".join(d.lines())
        self.assertEqual(d.exit_status, 0)
        self.assertEqual(path, [1, 3,
                                2, 1, 3,              # not JSON
                                2, 1, 3,              # empty token
                                4, 5, 2, 1, 3,        # refused configuration
                                4, 5, 7, 8, 1, 3,     # link failed
                                4, 5, 7, 8, 1, 3,     # no link message for 30 s
                                1])                   # no code for 30 s
        # The wait is 300 ticks: never shorter than 30 s, longer on a busy machine.
        self.assertGreaterEqual(waited, 29.0, "code wait ended after %.1f s" % waited)
        self.assertIn("Error parsing the decoded QR code: QR code is not valid JSON", text)
        self.assertIn("Error parsing the decoded QR code: Empty token!", text)
        self.assertIn("Error starting WPA Supplicant", text)
        self.assertIn("Connection to WiFi failed", text)
        self.assertIn("Timeout reached for WiFi connection. Current timeout: 30 seconds", text)
        prompts = BENCH.prompts()
        self.assertEqual(prompts.count("config_error"), 3, prompts)
        self.assertEqual(prompts.count("connection_error"), 2, prompts)
        self.assertEqual(prompts[-1], "show_qr", prompts)
        self.assertIsNone(BENCH.setting("persistent_config"))
        sb.assert_no_secret(self, BENCH)


if __name__ == "__main__":
    run_tests()
