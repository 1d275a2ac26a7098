"""Records 5 s of both encoder channels with and without the date/time overlay
and checks them with ffprobe and ffmpeg: sizes and frame counts, and that the
overlay changes the pictures inside its box only."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

FONT = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf"
FRAME = 45  # a frame well inside the recording
MARGIN = 16  # the encoder may spill a block past the box edge
OUTSIDE_LIMIT = 3.0  # mean absolute luma difference of a 16x16 block outside the box
INSIDE_MIN = 30.0  # mean difference inside the box (dark box over a light scene)


def record(tool, vendor, out, overlay):
    os.makedirs(out)
    # The run without overlay only provides the comparison frame.
    argv = [tool, "--out", out, "--vendor", vendor, "--seconds", "5" if overlay else "3", "--timeout", "400"]
    argv += [] if overlay else ["--no-overlay"]
    result = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=500)
    return json.loads(result.stdout.strip().splitlines()[-1])


def probe(path):
    return subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
         "-of", "csv=p=0", path], check=True, capture_output=True, text=True).stdout.strip()


def grey_frame(path, index, width, height):
    data = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-vf", "select=eq(n\\,%d)" % index, "-vsync", "0", "-frames:v", "1",
         "-f", "rawvideo", "-pix_fmt", "gray", "-"], check=True, capture_output=True).stdout
    if len(data) != width * height:
        raise RuntimeError("frame %d of %s: %d bytes" % (index, path, len(data)))
    return data


def compare(with_box, without, width, height, box):
    bx, by, bw, bh = box["x"], box["y"], box["width"], box["height"]
    worst_outside, inside = 0.0, []
    for y0 in range(0, height, 16):
        for x0 in range(0, width, 16):
            x1, y1 = min(x0 + 16, width), min(y0 + 16, height)
            total = 0
            for y in range(y0, y1):
                row = y * width
                a = with_box[row + x0:row + x1]
                b = without[row + x0:row + x1]
                total += sum(abs(p - q) for p, q in zip(a, b))
            mean = total / ((x1 - x0) * (y1 - y0))
            outside = x0 >= bx + bw + MARGIN or y0 >= by + bh + MARGIN or x1 <= bx - MARGIN or y1 <= by - MARGIN
            if outside:
                worst_outside = max(worst_outside, mean)
            elif x0 >= bx and y0 >= by and x1 <= bx + bw and y1 <= by + bh:
                inside.append(mean)
    bright = sum(1 for y in range(by, by + bh) for x in range(bx, bx + bw) if with_box[y * width + x] > 200)
    return worst_outside, sum(inside) / len(inside), bright


def main():
    tool, overlays_script = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        subprocess.run(["bash", overlays_script], check=True, env=dict(os.environ, ROOT=root))
        vendor = os.path.join(root, "vendor")
        shutil.copy(FONT, os.path.join(vendor, "Roboto-Regular.ttf"))
        shown = record(tool, vendor, os.path.join(tmp, "with"), True)
        plain = record(tool, vendor, os.path.join(tmp, "without"), False)
        for channel, (a, b) in enumerate(zip(shown["channels"], plain["channels"])):
            want = (1920, 1080) if channel == 0 else (1280, 720)
            for entry, least in ((a, 95), (b, FRAME + 1)):
                codec, width, height, frames = probe(entry["file"]).split(",")
                print("channel %d: %s %sx%s, %s frames" % (channel, codec, width, height, frames))
                if codec != "hevc" or (int(width), int(height)) != want or int(frames) < least:
                    failures.append("channel %d: %s %sx%s %s frames" % (channel, codec, width, height, frames))
            width, height = want
            outside, inside, bright = compare(grey_frame(a["file"], FRAME, width, height),
                                              grey_frame(b["file"], FRAME, width, height), width, height,
                                              a["overlay"])
            print("channel %d: box %s, worst block outside %.2f, mean inside %.1f, %d bright text pixels"
                  % (channel, a["overlay"], outside, inside, bright))
            if outside > OUTSIDE_LIMIT:
                failures.append("channel %d: pictures differ outside the box (%.2f)" % (channel, outside))
            if inside < INSIDE_MIN:
                failures.append("channel %d: the box does not show (%.1f)" % (channel, inside))
            if bright < 50:
                failures.append("channel %d: no text in the box" % channel)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
