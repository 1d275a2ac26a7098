"""The other roads of a new camera to the server: an Ethernet code, a code with an
edge device and a Wi-Fi network, and a code with an edge device only."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import run_tests  # noqa: E402
import setupbench as sb  # noqa: E402

BENCH = None
EDGE_MAC = "AA:BB:CC:DD:EE:01"
EDGE_REPLY = {"ssid": "EdgeNet", "psk": sb.EDGE_PSK, "wpa": True, "hidden": False}


def start_edge_peer(record):
    """tests/edge/edge_peer.py where the negotiator looks: the address the supplicant
    reported ("connect 127.0.10.2") and the edge device's fixed port."""
    reply = (json.dumps(EDGE_REPLY) + "\0").encode().hex()
    args = ["--mode", "reply", "--reply-hex", reply, "--record", record, "--host", "127.0.10.2", "--port", 54567]
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "edge", "edge_peer.py")
    proc, _ = BENCH.start_peer(os.path.relpath(os.path.abspath(script), BENCH.kit), *args)
    return proc


class SetupPaths(unittest.TestCase):
    def setUp(self):
        sb.seed_new_camera(BENCH)
        BENCH.sim("wifi", "connect 127.0.10.2")
        for f in ("/tmp/run/wpa_supplicant.wlan0.networks",):
            if os.path.exists(BENCH.path(f)):
                os.unlink(BENCH.path(f))

    def run_code(self, code):
        with BENCH.daemon() as d:
            d.wait_state("Waiting Configuration", 60)
            BENCH.sim_qr(code)
            d.wait_state("Connecting signaling channel to server", 90)
            path = sb.state_numbers(d)
        self.assertEqual(d.exit_status, 0)
        return d, path

    def test_ethernet_code(self):
        server = sb.CommissioningServer(BENCH, [201])
        d, path = self.run_code(json.dumps({"token": sb.TOKEN}))
        self.assertEqual(path, [1, 3, 4, 5, 12, 13, 14])
        self.assertEqual(len(server.requests()), 1)
        self.assertEqual(sb.supplicant_networks(BENCH), [], "a supplicant was started")
        self.assertEqual(BENCH.setting("persistent_config"), '{"ethernet":true}')
        self.assertIsNone(BENCH.setting("wpa_supplicant_conf"))
        sb.assert_no_secret(self, BENCH)

    def test_edge_device_and_network(self):
        record = os.path.join(BENCH.sim_folder(), "edge-request")
        edge = start_edge_peer(record)
        server = sb.CommissioningServer(BENCH, [201])
        d, path = self.run_code(sb.wpa_code(edge={"mac": EDGE_MAC}))
        edge.terminate()
        self.assertEqual(path, [1, 3, 4, 5, 6, 7, 12, 13, 14])
        with open(record, "rb") as f:
            request = f.read()
        self.assertTrue(request.endswith(b"\0"))
        sent = json.loads(request[:-1])
        self.assertEqual(sorted(sent), ["hw_mac", "mac", "signature"])
        self.assertEqual(sent["signature"], sb.EDGE_SIGNATURE)
        self.assertEqual(len(server.requests()), 1)
        # The code's own network is joined; the negotiated one is saved second.
        self.assertEqual(sb.supplicant_networks(BENCH), [sb.network_line("TestNet", 0, "passphrase:21")])
        self.assertEqual(BENCH.setting("persistent_config"), '{"ethernet":false}')
        self.assertEqual(BENCH.setting("wpa_supplicant_conf"),
                         'ctrl_interface=/var/wpa_supplicant\n\nnetwork={\n\tssid="TestNet"\n'
                         '\tpsk="correct horse battery"\n\tpriority=50\n}\n\nnetwork={\n\tssid="EdgeNet"\n'
                         '\tpsk="edge-pass-1"\n\tpriority=10\n}\n')
        sb.assert_no_secret(self, BENCH)

    def test_edge_device_only(self):
        record = os.path.join(BENCH.sim_folder(), "edge-request")
        edge = start_edge_peer(record)
        server = sb.CommissioningServer(BENCH, [201])
        d, path = self.run_code(json.dumps({"edge": {"mac": EDGE_MAC}, "token": sb.TOKEN}))
        edge.terminate()
        self.assertEqual(path, [1, 3, 4, 5, 6, 12, 13, 14])
        self.assertEqual(len(server.requests()), 1)
        self.assertEqual(BENCH.setting("persistent_config"), '{"ethernet":false}')
        self.assertEqual(BENCH.setting("wpa_supplicant_conf"),
                         'ctrl_interface=/var/wpa_supplicant\n\nnetwork={\n\tssid="EdgeNet"\n'
                         '\tpsk="edge-pass-1"\n\tpriority=10\n}\n')
        sb.assert_no_secret(self, BENCH)

    def tearDown(self):
        BENCH.close()


if __name__ == "__main__":
    run_tests()
