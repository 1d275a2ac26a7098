"""Runs kit_encode for 3 s of full HD at 20 fps and checks the stream with ffprobe."""
import subprocess
import sys
import tempfile
import os


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "fhd.h265")
        subprocess.run([tool, out, "--size", "1920x1080", "--fps", "20", "--seconds", "3"],
                       check=True, timeout=240)
        summary = subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", out],
            check=True, capture_output=True, text=True).stdout.strip()
        if summary != "hevc,1920,1080,60":
            print("unexpected stream summary: %r" % summary)
            return 1
        frames = subprocess.run(
            ["ffprobe", "-v", "error", "-show_frames", "-show_entries", "frame=key_frame", "-of", "csv=p=0", out],
            check=True, capture_output=True, text=True).stdout.split()
        keys = [i for i, k in enumerate(frames) if k == "1"]
        if keys != [0, 20, 40]:
            print("key frames at %r, want every 20th" % keys)
            return 1
        print("hevc,1920,1080,60 with key frames at", keys)
    return 0


if __name__ == "__main__":
    sys.exit(main())
