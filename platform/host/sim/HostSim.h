// The host simulation folder "<device root>/sim": how a whole-daemon run drives the
// world the camera would see (a QR code in front of the lens, a moving object, the
// light level, the Wi-Fi outcome, a stalled motor) and records what the speaker
// played. Only the host platform layer reads it, and only inside the daemon: the
// daemon links orv_host_sim_on, which switches it on; tests that build the kit into
// their own process keep their explicit sources. A camera build has none of this.
//
// Files (all optional; absent means a blank, still, daylight scene):
//   qr.png        shown on every video capture while it exists
//   motion        "1": a moving object crosses the scene; "0" or absent: still
//   light         the image signal processor's light level (decimal)
//   wifi          read by the wpa_supplicant stand-in (see platform/host/bin)
//   motor         "stall": the simulated motor device never ends a move
//   audio-output  written here: one line per audio frame played, see below
#pragma once

#include <cstdint>
#include <string>

namespace orv_host_sim {

// True in the daemon only (orv_host_sim_on linked in).
bool enabled();

// "<device root>/sim".
const std::string& dir();

// The file's text with trailing white space removed, "" when it does not exist.
// Checked again at most every 200 ms per file, so callers may ask on every frame.
std::string text(const std::string& name);

// The file's change stamp (size and modification time), 0 when absent; same caching.
uint64_t stamp(const std::string& name);

// Appends "DEV CHN ID BYTES CRC32" for a played audio frame to "audio-output" when
// the simulation folder exists (a run without one records nothing).
void recordAudioFrame(int dev, int chn, uint32_t id, const void* data, uint32_t bytes);

}  // namespace orv_host_sim
