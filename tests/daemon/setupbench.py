"""What the set-up scenarios share: the seeded provisioning, the commissioning server,
the state numbers of the log's display names, the supplicant stand-in's record, and
the check that no secret reached the log."""
import base64
import json
import os
import tempfile

STATE_NUMBERS = {
    "Reset": 0,
    "Advertising waiting configuration": 1,
    "Advertising configuration error": 2,
    "Waiting Configuration": 3,
    "Advertising QR code read": 4,
    "Advertising connecting to temporal configuration": 5,
    "Connecting to edge device": 6,
    "Connecting to temporal configuration": 7,
    "Advertising connection to temporal config error": 8,
    "Advertising connecting to persistent configuration": 9,
    "Connecting to persistent configuration": 10,
    "Advertising connection to persistent config error": 11,
    "Waiting for date synchronization": 12,
    "Performing comissioning process": 13,
    "Connecting signaling channel to server": 14,
}

COMMISSIONING_USER = "comusr"
COMMISSIONING_PASS = "s3cret!"
TOKEN_KEY = "K3yK3yK3yK3yK3yK3y20"
EDGE_SIGNATURE = "edge-signature-42"
PSK = "correct horse battery"
TOKEN = "tok-123"
EDGE_PSK = "edge-pass-1"
SECRETS = [COMMISSIONING_PASS, TOKEN_KEY, EDGE_SIGNATURE, PSK, "correct horse", TOKEN, EDGE_PSK]


def wpa_code(ssid="TestNet", psk=PSK, token=TOKEN, **extra):
    code = {"network": {"ssid": ssid, "wpa": True, "psk": psk}, "token": token}
    code.update(extra)
    return json.dumps(code)


def seed_new_camera(bench):
    """A camera out of the factory: provisioned values, nothing saved yet."""
    bench.set_setting("server_addr", "localhost")
    bench.set_setting("server_port", "8443")
    bench.set_setting("commissioning_user", COMMISSIONING_USER)
    bench.set_setting("commissioning_pass", COMMISSIONING_PASS)
    bench.set_setting("token_service_key", TOKEN_KEY)
    bench.set_setting("edge_signature", EDGE_SIGNATURE)
    for key in ("persistent_config", "wpa_supplicant_conf"):
        if bench.setting(key) is not None:
            bench.unset_setting(key)
    bench.sim("qr.png", None)


def state_numbers(daemon):
    return [STATE_NUMBERS.get(name, name) for name in daemon.states()]


class CommissioningServer:
    """The kit's HTTPS peer on 127.0.0.1:443 (the request's URL names no port),
    answering POST /cameracommissioning/ with the given statuses in turn."""

    def __init__(self, bench, statuses):
        self.dir = tempfile.mkdtemp(prefix="commissioning.")
        self.record = os.path.join(self.dir, "record.jsonl")
        routes = [{"method": "POST", "path": "/cameracommissioning/", "status": s, "times": 1} for s in statuses[:-1]]
        routes.append({"method": "POST", "path": "/cameracommissioning/", "status": statuses[-1]})
        script = os.path.join(self.dir, "script.json")
        with open(script, "w") as f:
            json.dump({"routes": routes}, f)
        bench.start_peer("https_peer.py", "--port", 443, "--cert", bench.test_ca("server.pem"),
                         "--key", bench.test_ca("server.key"), "--script", script, "--record", self.record)

    def requests(self):
        try:
            with open(self.record) as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        for e in entries:
            e["body"] = base64.b64decode(e["body_b64"]).decode("utf-8", "replace")
        return entries


def expected_body(bench, token=TOKEN):
    mac = bench.setting("dovrak_mac").upper()
    return json.dumps({"Device": {"ActivateDevice": True, "MacAddress": mac}, "SubscriberId": token},
                      separators=(",", ":"), sort_keys=True)


def supplicant_networks(bench):
    """What Debian's parser found in the last configuration the stand-in was started
    with: one "ssid=<hex> priority=N scan_ssid=0|1 key_mgmt=... psk=..." line per network."""
    try:
        with open(bench.path("/tmp/run/wpa_supplicant.wlan0.networks")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def network_line(ssid, priority, psk_kind, hidden=False, open_net=False):
    return "ssid=%s priority=%d scan_ssid=%d key_mgmt=%s psk=%s" % (
        ssid.encode().hex(), priority, 1 if hidden else 0, "NONE" if open_net else "default", psk_kind)


def assert_no_secret(test, bench):
    with open(bench.log_file, "rb") as f:
        log = f.read()
    for secret in SECRETS:
        test.assertNotIn(secret.encode(), log, "secret in the log: %r" % secret)
