"""A new camera, as a user meets it: it starts, says its version, builds its modules
in order, greets, asks for a QR code with the "Waiting Configuration" LEDs, and stops
cleanly on SIGTERM or SIGINT."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import Bench  # noqa: E402

BENCH = None
WLAN_MAC = None


def in_order(test, d, patterns, start=0):
    """Each pattern's first line comes after the previous one's."""
    at = start
    for pattern in patterns:
        i = d.index_of(pattern, at)
        test.assertGreaterEqual(i, 0, "%r not found after line %d:\n%s" % (pattern, at, "\n".join(d.lines()[at:])))
        at = i + 1
    return at


class NewCamera(unittest.TestCase):
    def test_reaches_the_qr_wait_and_stops_in_order(self):
        BENCH.sim_folder()  # records what the speaker plays
        self.assertIsNone(BENCH.setting("dovrak_mac"))
        self.assertEqual(BENCH.setting("default_server_addr"), "localhost")
        with BENCH.daemon() as d:
            d.wait_for(r"\[Information\] Software version: 0\.2\.2$", 30)
            d.wait_state("Waiting Configuration", 60)
            # The modules the control object owns at start, in their order.
            in_order(self, d, [
                r"Software version: 0\.2\.2",
                r"HW MAC Address: " + WLAN_MAC,
                r"MAC Address not found\. Using default:" + WLAN_MAC,
                r"Camera MAC: " + WLAN_MAC,
                r"Video server address: localhost",
                r"Advertiser configuration not found",
                r"Creating WPA Supplicant",
                r"Starting PTZ Manager loop",
                r"Flip configuration not found\. Not flipping\.",
                r"Video config: \{",
                r"Creating encoder with",
                r"Audio config: \{",
                r"Creating audio encoder with",
                r"Creating text overlay",
                r"About to try to play file \".*/welcome\.wav\"",
                r"Transitioning FSM from <Reset> to <Advertising waiting configuration>",
                r"Transitioning FSM from <Advertising waiting configuration> to <Waiting Configuration>",
            ])
            # The QR prompt starts (on the playback thread) after the welcome has ended.
            in_order(self, d, [r"Finished file playing!", r"About to try to play file \".*/show_qr\.wav\""],
                     d.index_of(r"About to try to play file \".*/welcome\.wav\""))
            self.assertEqual(d.states(), ["Advertising waiting configuration", "Waiting Configuration"])
            self.assertEqual(BENCH.setting("dovrak_mac"), WLAN_MAC)

            # "Waiting Configuration" LEDs: LED 1 (GPIO 237) off, LED 0 (GPIO 145)
            # blinking 300 ms on, 300 ms off. Sampled until eight changes are seen: a busy
            # machine may hold the sampler back for a while.
            samples = []
            end = time.monotonic() + 15

            def changed():
                return sum(1 for a, b in zip(samples, samples[1:]) if a[1] != b[1])

            while changed() < 8 and time.monotonic() < end:
                samples.append((time.monotonic(), BENCH.gpio(145), BENCH.gpio(237)))
                time.sleep(0.01)
            self.assertEqual({s[2] for s in samples}, {"0"})
            changes = [samples[i][0] for i in range(1, len(samples)) if samples[i][1] != samples[i - 1][1]]
            self.assertGreaterEqual(len(changes), 5, "LED 0 does not blink")
            gaps = sorted(b - a for a, b in zip(changes, changes[1:]))
            median = gaps[len(gaps) // 2]
            self.assertTrue(0.2 <= median <= 0.45, "blink half-period %.3f s" % median)

            # Both prompts played to their end, welcome first (seen on the speaker).
            deadline = time.monotonic() + 10
            while BENCH.prompts()[:2] != ["welcome", "show_qr"] and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(BENCH.prompts(), ["welcome", "show_qr"])
            stop_from = len(d.lines())
        self.assertEqual(d.exit_status, 0)
        end = in_order(self, d, [r"\[Information\] Program finished successfully!$"], stop_from)
        # The control object releases the channel and the supplicant first, then the
        # rest in reverse order of declaration; the process-wide objects go last.
        in_order(self, d, [
            r"Destroying WPA Supplicant",
            r"Audio encoder destroyed successfully",
            r"Destroying video encoder channel 0",
            r"Destroying Vipp:2",  # the QR decoder's capture
            r"Destroying advertiser",
            r"Destroying motor control",
            r"Destroying authentication manager",
        ], end)
        self.assertFalse([l for l in d.lines() if "[Error]" in l], "errors logged")

    def test_stop_during_the_welcome_prompt(self):
        # A stop request while the control object is still being built (the welcome
        # prompt plays): no tick runs, the stop is orderly.
        with BENCH.daemon() as d:
            d.wait_for(r"About to try to play file \".*/welcome\.wav\"", 60)
        self.assertEqual(d.exit_status, 0)
        self.assertEqual(d.states(), [])
        self.assertGreaterEqual(d.index_of(r"Program finished successfully!$"), 0)

    def test_without_simulation_folder_a_blank_scene_and_sigint(self):
        # No simulation folder at all: a still, blank scene; nothing is recorded.
        BENCH.sim("audio-output", None)
        os.rmdir(BENCH.sim_folder())
        with BENCH.daemon(stop_signal=signal.SIGINT) as d:
            d.wait_state("Waiting Configuration", 60)
            time.sleep(1)
        self.assertEqual(d.exit_status, 0)
        self.assertGreaterEqual(d.index_of(r"Program finished successfully!$"), 0)
        self.assertFalse(os.path.exists(BENCH.path("/sim")))


if __name__ == "__main__":
    BENCH = Bench.from_args()
    BENCH.new_camera()
    with open(BENCH.path("/sys/class/net/wlan0/address")) as f:
        WLAN_MAC = f.read().strip().upper()
    try:
        unittest.main(verbosity=2)
    finally:
        BENCH.close()
