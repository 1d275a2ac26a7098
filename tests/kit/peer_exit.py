"""How the kit's helper programs end: on SIGTERM or SIGINT, and when their standard
input (a pipe from the test that owns them) closes, so that none outlives its test."""
import os
import signal
import stat
import threading


def leave_on_stop(leave):
    """Calls leave() on SIGTERM, SIGINT, or once a piped standard input closes."""
    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGINT, leave)
    try:
        if stat.S_ISFIFO(os.fstat(0).st_mode):
            def watch():
                while os.read(0, 4096):
                    pass
                leave()
            threading.Thread(target=watch, daemon=True).start()
    except OSError:
        pass
