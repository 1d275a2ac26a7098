"""A new camera set up from a WPA code: the first commissioning answer refuses it and
the camera asks for the code again; the second accepts it and the network is saved.
A restart then joins the saved network without commissioning."""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import run_tests  # noqa: E402
import setupbench as sb  # noqa: E402

BENCH = None


class WifiSetup(unittest.TestCase):
    def test_refused_then_commissioned_then_restart_from_saved(self):
        sb.seed_new_camera(BENCH)
        BENCH.sim("wifi", "connect 127.0.10.2")
        server = sb.CommissioningServer(BENCH, [401, 201])
        with BENCH.daemon() as d:
            d.wait_state("Waiting Configuration", 60)
            BENCH.sim_qr(sb.wpa_code())
            d.wait_state("Connecting signaling channel to server", 90)
            path = sb.state_numbers(d)
            lines = d.lines()
        self.assertEqual(d.exit_status, 0)
        self.assertEqual(path, [1, 3, 4, 5, 7, 12, 13, 2, 1, 3, 4, 5, 7, 12, 13, 14])
        text = "\n".join(lines)
        self.assertIn("Commissioning response with error. Waiting for new configuration...", text)
        self.assertIn("Commissioning process successfull!", text)
        # The refusal stopped the temporary supplicant before asking again.
        refused = d.index_of(r"Commissioning response with error")
        self.assertGreater(d.index_of(r"Stopping supplicant", refused), refused)
        self.assertIn("config_error", BENCH.prompts())

        # Two requests, each exactly as the server expects it.
        requests = server.requests()
        self.assertEqual(len(requests), 2)
        auth = "Basic " + base64.b64encode(("%s:%s" % (sb.COMMISSIONING_USER, sb.COMMISSIONING_PASS)).encode()).decode()
        for r in requests:
            self.assertEqual(r["method"], "POST")
            self.assertEqual(r["path"], "/cameracommissioning/")
            self.assertEqual(r["body"], sb.expected_body(BENCH))
            self.assertEqual(r["headers"]["authorization"], auth)
            self.assertEqual(r["headers"]["x-auth-token"], sb.TOKEN_KEY)
            ours = [h for h in r["header_order"] if h in ("accept", "content-type", "x-auth-token")]
            self.assertEqual(ours, ["accept", "content-type", "x-auth-token"])

        # The temporary configuration held the code's network; the saved one holds it at 50.
        self.assertEqual(sb.supplicant_networks(BENCH), [sb.network_line("TestNet", 0, "passphrase:21")])
        self.assertEqual(BENCH.setting("persistent_config"), '{"ethernet":false}')
        self.assertEqual(BENCH.setting("wpa_supplicant_conf"),
                         'ctrl_interface=/var/wpa_supplicant\n\nnetwork={\n\tssid="TestNet"\n'
                         '\tpsk="correct horse battery"\n\tpriority=50\n}\n')
        runs = BENCH.standin_runs()
        self.assertIn("ntpd restart", runs)
        self.assertIn("sync", runs)

        # Restart: the saved network, no commissioning.
        with BENCH.daemon() as d:
            d.wait_state("Connecting signaling channel to server", 60)
            path = sb.state_numbers(d)
        self.assertEqual(d.exit_status, 0)
        self.assertEqual(path, [9, 10, 12, 14])
        self.assertGreaterEqual(d.index_of(r"Not sending commissioning!$"), 0)
        self.assertEqual(len(server.requests()), 2)
        self.assertEqual(sb.supplicant_networks(BENCH), [sb.network_line("TestNet", 50, "passphrase:21")])
        sb.assert_no_secret(self, BENCH)


if __name__ == "__main__":
    run_tests()
