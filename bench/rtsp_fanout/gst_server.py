#!/usr/bin/python3
# GStreamer's RTSP server publishing one Matroska file (H.265 + A-law) at MOUNT, one pipeline
# shared by all clients, as the reference the fan-out benchmark compares against.
# usage: gst_server.py PORT MOUNT FILE.mkv
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port, mount, path = sys.argv[1], sys.argv[2], sys.argv[3]
launch = (f'( filesrc location="{path}" ! matroskademux name=d '
          "d.video_0 ! queue ! h265parse config-interval=-1 ! rtph265pay name=pay0 pt=96 "
          "d.audio_0 ! queue ! rtppcmapay name=pay1 pt=8 )")
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(launch)
factory.set_shared(True)
server.get_mount_points().add_factory(mount, factory)
if server.attach(None) == 0:
    sys.exit("cannot bind 127.0.0.1:" + port)
print(f"ready rtsp://127.0.0.1:{port}{mount}", flush=True)
GLib.MainLoop().run()
