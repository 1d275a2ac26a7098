/*
 * Turns Wi-Fi networks into wpa_supplicant configuration text, launches the program with it and
 * reads connection results back through a named pipe. Both start methods write the text to
 * configPath, drain old results from the pipe and then run the program, which puts itself in the
 * background. stop finds the daemon again through its pid file, signals it and waits briefly for a
 * message on the pipe. The running flag decides whether start or stop is allowed, and fifoMutex
 * guards both the pipe reads and ipAddress.
 */
#include "WpaSupplicant.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "DevicePaths.h"
#include "Log.h"
#include "LogText.h"
#include "PersistenceManager.h"
#include "Process.h"
#include "SystemError.h"

namespace {

const char* const kCtrlInterface = "/var/wpa_supplicant";
// The setting holds text that is already rendered, so start() writes it to the file as it stands.
const char* const kConfigSetting = "wpa_supplicant_conf";
// Longest message is one byte less than the buffer: a full buffer means "too long".
constexpr size_t kFifoBuffer = 256;
// A flood of valid messages must not keep a start draining for ever.
constexpr int kMaxDrainMessages = 64;
// The supplicant forks into the background at once; anything longer is a hang.
constexpr std::chrono::seconds kStartTimeout{30};

using orv::systemError;

// Accepts the bytes 0x20 to 0x7e, so control characters and each byte of a non-ASCII UTF-8
// character fail. An empty string passes; callers check the length themselves.
bool printableAscii(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

bool hexDigits(const std::string& s) {
    // The bytes are taken as unsigned char because std::isxdigit is undefined for negative values.
    for (unsigned char c : s) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

std::string toHex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// The supplicant reads a quoted SSID up to its last quote and knows no escapes, so
// only plain printable names go in quotes; any other name is written as hex bytes,
// which it takes byte for byte.
std::string ssidValue(const std::string& ssid) {
    // The name My Home is written as "My Home" in quotes, while a name with the bytes 43 61 66 c3
    // a9 becomes 436166c3a9 without quotes. The missing quotes are what tells the supplicant to
    // read hex.
    if (printableAscii(ssid) && ssid.find_first_of("\"\\") == std::string::npos) return "\"" + ssid + "\"";
    return toHex(reinterpret_cast<const unsigned char*>(ssid.data()), ssid.size());
}

// A passphrase the file can hold verbatim stays readable; a 64-digit key is already
// the raw key; anything else becomes the key the supplicant would derive itself
// (PBKDF2-HMAC-SHA1, 4096 rounds, the SSID as salt), so no byte of it can break the file.
std::string pskValue(const std::string& ssid, const std::string& psk) {
    // WPA passphrases have 8 to 63 characters, so a 64-character string can only be a raw key and
    // is left to the next check.
    if (psk.size() >= 8 && psk.size() <= 63 && printableAscii(psk) && psk.find('"') == std::string::npos) {
        return "\"" + psk + "\"";
    }
    if (psk.size() == 64 && hexDigits(psk)) return psk;
    unsigned char pmk[32];
    // The SSID is the salt, so the result fits this network name only. The 32 bytes become 64 hex
    // digits, the same unquoted form as a key given in hex.
    if (PKCS5_PBKDF2_HMAC_SHA1(psk.data(), static_cast<int>(psk.size()),
                               reinterpret_cast<const unsigned char*>(ssid.data()), static_cast<int>(ssid.size()),
                               4096, sizeof(pmk), pmk) != 1) {
        throw std::runtime_error("Cannot derive the Wi-Fi key");
    }
    std::string hex = toHex(pmk, sizeof(pmk));
    // Unlike a plain memset, this wipe is not dropped by the optimiser although pmk is not read
    // again.
    OPENSSL_cleanse(pmk, sizeof(pmk));
    return hex;
}

}  // namespace

WpaSupplicant::Paths WpaSupplicant::Paths::defaults() {
    Paths p;
    p.fifoPath = orv::devicePath("/tmp/wifi_connect_fifo");
    p.configPath = orv::devicePath("/tmp/wpa_supplicant.conf");
    p.pidPath = orv::devicePath("/tmp/run/wpa_supplicant.wlan0.pid");
    p.program = orv::systemProgram("wpa_supplicant");
    return p;
}

WpaSupplicant::WpaSupplicant() : WpaSupplicant(Paths::defaults()) {}

WpaSupplicant::WpaSupplicant(Paths p) : paths(std::move(p)) {
    LOG_INFO("Creating WPA Supplicant");
    __createFifo();
}

WpaSupplicant::~WpaSupplicant() {
    LOG_INFO("Destroying WPA Supplicant");
    // stop still reads the pipe, so it has to run before the descriptor is closed. Its exceptions
    // are caught here because one that leaves a destructor ends the process.
    if (running) {
        try {
            stop();
        } catch (const std::exception& e) {
            LOG_WARNING(e.what());
        }
    }
    if (fifoFd != -1) ::close(fifoFd);
    ::unlink(paths.fifoPath.c_str());
}

void WpaSupplicant::__createFifo() {
    if (::mkfifo(paths.fifoPath.c_str(), 0666) != 0) {
        int err = errno;
        // A pipe left behind by a run that crashed must not keep the daemon from
        // starting again; anything else under that name is not ours to remove.
        struct stat st {};
        // The mkfifo error was saved first because lstat may overwrite errno. lstat does not
        // follow links, so a link that points to a pipe is not taken for a leftover pipe.
        if (err == EEXIST && ::lstat(paths.fifoPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            LOG_WARNING("Replacing named pipe left by an earlier run: " + paths.fifoPath);
            err = 0;
            if (::unlink(paths.fifoPath.c_str()) != 0 || ::mkfifo(paths.fifoPath.c_str(), 0666) != 0) err = errno;
        }
        if (err != 0) {
            std::string msg = "Error creating named pipe: " + systemError(err);
            LOG_ERROR(msg);
            throw std::runtime_error(msg);
        }
    }
    // O_NONBLOCK lets the open succeed before any writer exists and keeps later reads from
    // waiting. O_CLOEXEC keeps the descriptor out of programs this process executes.
    fifoFd = ::open(paths.fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifoFd < 0) {
        // errno is saved before unlink can change it. The pipe is removed here because the
        // destructor does not run when the constructor throws.
        int err = errno;
        ::unlink(paths.fifoPath.c_str());
        std::string msg = "Error opening named pipe: " + systemError(err);
        LOG_ERROR(msg);
        throw std::runtime_error(msg);
    }
}

std::string WpaSupplicant::renderConfiguration(const std::vector<WifiNetwork>& networks) {
    // All names are checked before any text is built, so one bad name rejects the whole list with
    // std::invalid_argument.
    for (const auto& n : networks) {
        if (!ssidLengthValid(n.ssid))
            throw std::invalid_argument("Invalid SSID length: " + std::to_string(n.ssid.size()) + " bytes (1 to " +
                                        std::to_string(kMaxSsidBytes) + " allowed)");
    }
    std::string text = std::string("ctrl_interface=") + kCtrlInterface + "\n";
    for (const auto& n : networks) {
        text += "\n";
        text += "network={\n";
        text += "\tssid=" + ssidValue(n.ssid) + "\n";
        if (n.hidden) text += "\tscan_ssid=1\n";
        if (n.wpa) {
            text += "\tpsk=" + pskValue(n.ssid, n.psk) + "\n";
        } else {
            // Without this line the supplicant assumes WPA key management and would not join an
            // open network.
            text += "\tkey_mgmt=NONE\n";
        }
        text += "\tpriority=" + std::to_string(n.priority) + "\n";
        text += "}\n";
    }
    return text;
}

// Rendering comes first and throws on a bad name, so the setting stored earlier then stays as it
// was. A supplicant that is already running is not touched; the new text is used by the next
// start().
void WpaSupplicant::saveConfiguration(const std::vector<WifiNetwork>& networks) {
    PersistenceManager::getInstance().set(kConfigSetting, renderConfiguration(networks));
}

// Expects configPath to be set by the caller. Failures are logged and not thrown.
void WpaSupplicant::__writeConfigFile(const std::string& text) {
    // The file holds the key: readable by its owner only, and never written through a
    // link someone else planted in the shared temporary folder.
    int fd = ::open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_WARNING("Cannot write WPA Supplicant configuration file: " + systemError(errno));
        return;
    }
    ::fchmod(fd, 0600);
    // write may take only part of the text: if it accepts 200 of 300 bytes, the next round writes
    // the remaining 100 from offset 200. EINTR means that nothing was written, so the same part is
    // tried again.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            LOG_WARNING("Cannot write WPA Supplicant configuration file: " + systemError(errno));
            break;
        }
        done += static_cast<size_t>(w);
    }
    ::close(fd);
}

void WpaSupplicant::__drainFifo() {
    bool connected = false;
    // The condition does the work: each call reads the pipe once, and the loop ends at the first
    // read that gives no understood result.
    for (int i = 0; i < kMaxDrainMessages && checkConnectionResult(connected); ++i) {
    }
}

void WpaSupplicant::start() {
    if (running) {
        LOG_WARNING("Tried to start WPA Supplicant but it is already running!");
        throw std::runtime_error("Tried to start WPA Supplicant but it is already running!");
    }
    LOG_INFO("Starting WPA supplicant with internal configuration");
    std::string text = PersistenceManager::getInstance().get(kConfigSetting);
    configPath = paths.configPath;
    __writeConfigFile(text);
    // A result left from an earlier supplicant would be taken for this one's.
    __drainFifo();
    __runSupplicant();
}

void WpaSupplicant::start(const std::string& ssid, bool wpa, bool hidden, const std::optional<std::string>& psk) {
    if (running) {
        LOG_WARNING("Tried to start WPA Supplicant but it is already running!");
        throw std::runtime_error("Tried to start WPA Supplicant but it is already running!");
    }
    configPath = paths.configPath;
    LOG_INFO("Creating temporal configuration file at: " + configPath);
    // A missing key becomes an empty string here, so the check below must look at psk itself. An
    // open network may come without a key.
    WifiNetwork network{ssid, psk ? *psk : std::string(), wpa, hidden, 0};
    if (wpa && !psk) {
        LOG_ERROR("Passkey passed to start WPA Supplicant is null");
        throw std::runtime_error("Passkey passed to start WPA Supplicant is null");
    }
    std::string text;
    try {
        text = renderConfiguration({network});
    } catch (const std::invalid_argument& e) {
        LOG_ERROR(orv::logSafe(e.what()));
        throw;
    }
    __writeConfigFile(text);
    __drainFifo();
    LOG_INFO("Starting WPA Supplicant with:\nSSID: " + orv::logSafe(ssid) + "\n" + (wpa ? "" : "no wpa"));
    __runSupplicant();
}

// Uses the configPath that start has just set. With -B the program returns once its daemon is in
// the background, so success here means launched, not connected; the connection result arrives
// later through the pipe. The pid file named by -P is the one __readPid reads.
void WpaSupplicant::__runSupplicant() {
    orv::ProcessOptions options;
    options.timeout = kStartTimeout;
    orv::ProcessResult r = orv::runProcess(
        {paths.program, "-d", "-D", "nl80211", "-c", configPath, "-i", "wlan0", "-P", paths.pidPath, "-B"}, options);
    if (!r.ok()) {
        std::string why;
        if (!r.started) {
            why = systemError(r.error);
        } else if (r.timedOut) {
            why = "did not return within " + std::to_string(kStartTimeout.count()) + " s";
        } else if (r.termSignal != 0) {
            why = "ended by signal " + std::to_string(r.termSignal);
        } else {
            why = "exit status " + std::to_string(r.exitStatus);
        }
        throw std::runtime_error("Error starting WPA Supplicant: " + why);
    }
    // Reached only after a successful launch, so after a failure start may be called again. The
    // flag does not notice a daemon that ends by itself later.
    running = true;
}

int WpaSupplicant::__readPid() const {
    std::ifstream in(paths.pidPath);
    std::string text;
    if (!in || !std::getline(in, text)) throw std::runtime_error("No PID file exists for the WPA Supplicant");
    // strtol sets errno on overflow but never clears it, so an old error would otherwise look like
    // a bad number.
    errno = 0;
    char* end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    // Text without leading digits leaves end at the start. Zero and negative numbers must not get
    // through, because kill would take them as process groups.
    if (end == text.c_str() || errno != 0 || pid <= 0 || pid > INT32_MAX) {
        throw std::runtime_error("No PID file exists for the WPA Supplicant");
    }
    // A pid file left from an earlier boot may name any process by now: only a
    // running wpa_supplicant gets the signal, and never the init process.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // The kernel cuts this name to 15 characters; wpa_supplicant has 14 and so compares whole.
    if (pid == 1 || !comm || !std::getline(comm, name) || name != "wpa_supplicant") {
        throw std::runtime_error("PID file does not name a running WPA Supplicant: " + std::to_string(pid));
    }
    return static_cast<int>(pid);
}

void WpaSupplicant::stop() {
    if (!running) {
        LOG_WARNING("Tried to stop WPA Supplicant but it is not running");
        throw std::runtime_error("Tried to stop WPA Supplicant but it is not running");
    }
    LOG_INFO("About to stop WPA Supplicant");
    // A missing pid file or a failed signal is only logged, so the address and the running flag
    // are still reset when the daemon is already gone.
    try {
        int pid = __readPid();
        if (::kill(pid, SIGINT) != 0) {
            throw std::runtime_error("Error stopping WPA Supplicant daemon: " + systemError(errno));
        }
    } catch (const std::exception& e) {
        LOG_WARNING(e.what());
    }
    {
        // The lock must end with this block, because checkConnectionResult below takes the same
        // mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(fifoMutex);
        ipAddress.clear();
    }
    LOG_INFO("Waiting for supplicant to really stop");
    // Waits at most 20 rounds of 50 ms, about one second. Any understood message ends the wait
    // early, and without one the stop still completes.
    for (int round = 0; round < 20; ++round) {
        bool connected = true;
        bool understood = checkConnectionResult(connected);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (understood || !connected) break;
    }
    LOG_INFO("Out of WPA Supplicant wait loop");
    // Cleared only after the wait, so a start called in the meantime is still refused.
    running = false;
}

// Returns a copy taken under the lock. It is empty until a success message has been read; stop
// clears it, a loss message does not.
std::string WpaSupplicant::getIpAddress() const {
    std::lock_guard<std::mutex> lock(fifoMutex);
    return ipAddress;
}

// Sets connected only when it returns true; otherwise the caller's value stays as it was.
bool WpaSupplicant::checkConnectionResult(bool& connected) {
    std::lock_guard<std::mutex> lock(fifoMutex);
    char buf[kFifoBuffer];
    ssize_t n = ::read(fifoFd, buf, sizeof(buf));
    // A read of 0 bytes means that no writer has the pipe open, which is normal between messages.
    // The descriptor stays usable for the next writer.
    if (n == 0) return false;
    if (n < 0) {
        // A writer that holds the pipe open without writing is "nothing pending".
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        LOG_ERROR("Error reading from the named pipe: " + systemError(errno));
        return false;
    }
    if (static_cast<size_t>(n) == sizeof(buf)) {
        LOG_WARNING("Message to long for buffer, flushing buffer...");
        // Of a 300-byte message the first read took 256 bytes and this loop discards the other 44,
        // so that the tail is not read as a new message. Whatever else is queued goes with it.
        while (::read(fifoFd, buf, sizeof(buf)) > 0) {
        }
        return false;
    }
    std::string text(buf, static_cast<size_t>(n));
    // Cuts the text at its first zero byte, so a terminator sent along with the message does not
    // spoil the match.
    text.resize(std::strlen(text.c_str()));
    LOG_INFO("Read: " + text);
    try {
        std::smatch m;
        // The whole text has to match: "0" passes, and so does "1:" followed by a dotted address,
        // but a "1" alone does not.
        if (!std::regex_match(text, m, resultPattern)) {
            LOG_ERROR("Received weird message format: " + text);
            return false;
        }
        std::string dump = "Matches size: " + std::to_string(m.size()) + "\nMatches:";
        for (const auto& sub : m) dump += sub.str() + "\n";
        LOG_INFO(dump);
        // Only one side of the pattern takes part in a match, and the groups of the other side
        // read as empty strings. For "0" group 1 is set; for a success group 2 is "1" and group 3
        // is the address.
        if (m[1].str() == "0") {
            LOG_INFO("Detected loss of WiFi");
            connected = false;
            return true;
        }
        if (m[2].str() == "1") {
            LOG_INFO("Detected WiFi connection");
            connected = true;
            ipAddress = m[3].str();
            return true;
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Catched exception analyzing: ") + e.what());
    }
    return false;
}
