/*
 * Drives WpaSupplicant as its callers would: rendering configuration text, starting a supplicant
 * program on it, passing messages through a named pipe and stopping the program again. The fixture
 * makes a temporary directory and points both the class and, through the environment, the program
 * at one pipe in it. Results are judged from outside: the pid file, the program's report of the
 * networks it parsed, the captured log, and the flag and address taken from the pipe. Environment
 * variables must be set before a start, since the program inherits them at launch.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "DevicePaths.h"
#include "PersistenceManager.h"
#include "TestSupport.h"
#include "WpaSupplicant.h"

namespace {

using namespace std::chrono_literals;

using orvtest::hex;
using orvtest::ScopedEnv;

// Blank lines are kept as empty entries, but a final line break adds none: "a\n\nb\n" gives three
// entries and empty text gives none. The line count in the hostile-name test relies on this.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// A process that exists and has not yet been reaped as a zombie.
bool processAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return false;
    // The second field is the program name in parentheses and may itself hold blanks or brackets,
    // so the search runs from the end. In "12 (a) b) S 1" the last bracket is the one after b, and
    // the state letter stands two characters on.
    size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// Writes one message into the pipe the way the connection script does: one write,
// no line break.
void writeFifo(const std::string& path, const std::string& bytes) {
    // Without O_NONBLOCK this open would hang until somebody reads the pipe; with it, a missing
    // reader is an immediate error. A WpaSupplicant must therefore exist on this path before the
    // call.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "no reader on " << path;
    // A failed assertion here only leaves this helper; the calling test goes on.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The 64-hex key Debian's wpa_passphrase derives for this network; it refuses control
// characters, so for those keys Python's PBKDF2 is the reference.
std::string referencePmk(const std::string& ssid, const std::string& pass) {
    std::string out;
    if (orvtest::run({"/usr/bin/wpa_passphrase", ssid, pass}, &out) == 0) {
        for (const auto& line : splitLines(out)) {
            // The tab before psk= matters: the output also carries the plain passphrase on a
            // commented #psk= line, which must not match. The five characters cut off are the tab
            // and psk=.
            if (line.rfind("\tpsk=", 0) == 0) return line.substr(5);
        }
        return "";
    }
    out.clear();
    const char* script =
        "import hashlib,sys\n"
        "s=bytes.fromhex(sys.argv[1]);p=bytes.fromhex(sys.argv[2])\n"
        "print(hashlib.pbkdf2_hmac('sha1',p,s,4096,32).hex(),end='')\n";
    // Name and key travel as hex, so line breaks and bytes that are not UTF-8 reach the script
    // unchanged. The 32 derived bytes print as 64 hex digits, the length the caller insists on.
    EXPECT_EQ(orvtest::run({orvtest::systemPython(), "-c", script, hex(ssid), hex(pass)}, &out), 0) << out;
    return out;
}

class WpaSupplicantTest : public ::testing::Test {
protected:
    // With the empty scenario the program reports nothing by itself after a start, and the "0"
    // sent on stop reads as a loss, which ends the wait in stop(). Tests override these for their
    // own scope.
    WpaSupplicantTest()
        : fifoEnv("ORV_WPA_FIFO", dir.file("wifi_connect_fifo")),
          scenarioEnv("ORV_WPA_SCENARIO", ""),
          onStopEnv("ORV_WPA_ON_STOP", "0") {
        paths.fifoPath = dir.file("wifi_connect_fifo");
        paths.configPath = dir.file("wpa_supplicant.conf");
        // The program's report lies beside this file, with the ending .networks instead of .pid,
        // so this path and the one in report() have to change together.
        paths.pidPath = dir.file("run/wpa_supplicant.wlan0.pid");
        paths.program = orv::systemProgram("wpa_supplicant");
    }

    std::string report() const { return orvtest::readFile(dir.file("run/wpa_supplicant.wlan0.networks")); }
    // Text without a leading number gives 0. That must never go to kill(), where 0 means the
    // caller's whole process group.
    pid_t pid() const { return static_cast<pid_t>(std::atoi(orvtest::readFile(paths.pidPath).c_str())); }

    // Polls the pipe as the daemon core does until a message is understood.
    bool waitResult(WpaSupplicant& w, bool& connected, std::chrono::milliseconds limit = 10s) {
        // Each successful call takes the message out of the pipe, so polling stops at the first
        // one understood. The flag has a meaning only when this returns true.
        return orvtest::waitFor([&] { return w.checkConnectionResult(connected); }, limit);
    }

    // Declared first because the initialisers build paths from it, and so that it is destroyed
    // after the other members.
    orvtest::TempDir dir;
    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    ScopedEnv fifoEnv, scenarioEnv, onStopEnv;
    WpaSupplicant::Paths paths;
};

// ---------------------------------------------------------------- rendering

TEST(WpaSupplicantRender, ConfigurationText) {
    struct Row {
        const char* name;
        std::vector<WifiNetwork> networks;
        std::string text;
    };
    const std::string head = "ctrl_interface=/var/wpa_supplicant\n";
    // The fields of a network are name, key, WPA, hidden and priority. Hidden adds scan_ssid=1; an
    // open network gets key_mgmt=NONE and loses its key even if one is given. A 64-digit hex key
    // stands without quotes, since in quotes it would be read as a passphrase, and a name with a
    // quote in it is written as hex: Ca"fe is 43 61 22 66 65.
    const std::vector<Row> rows = {
        {"no networks", {}, head},
        {"open hidden", {{"Home", "", false, true, 0}},
         head + "\nnetwork={\n\tssid=\"Home\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n\tpriority=0\n}\n"},
        {"saved main and secondary",
         {{"A", "secret123", true, false, 50}, {"B", "", false, true, 10}},
         head + "\nnetwork={\n\tssid=\"A\"\n\tpsk=\"secret123\"\n\tpriority=50\n}\n" +
             "\nnetwork={\n\tssid=\"B\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n\tpriority=10\n}\n"},
        {"temporary wpa hidden", {{"My Net", "p@ss w0rd!", true, true, 0}},
         head + "\nnetwork={\n\tssid=\"My Net\"\n\tscan_ssid=1\n\tpsk=\"p@ss w0rd!\"\n\tpriority=0\n}\n"},
        {"open network keeps no key", {{"Cafe", "ignored-key", false, false, 0}},
         head + "\nnetwork={\n\tssid=\"Cafe\"\n\tkey_mgmt=NONE\n\tpriority=0\n}\n"},
        {"raw 64-hex key", {{"Lab", std::string(32, 'a') + std::string(32, '0'), true, false, 0}},
         head + "\nnetwork={\n\tssid=\"Lab\"\n\tpsk=" + std::string(32, 'a') + std::string(32, '0') +
             "\n\tpriority=0\n}\n"},
        {"name with quote in hex", {{"Ca\"fe", "", false, false, 0}},
         head + "\nnetwork={\n\tssid=4361226665\n\tkey_mgmt=NONE\n\tpriority=0\n}\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(WpaSupplicant::renderConfiguration(row.networks), row.text);
    }
}

// A key with a quote, a control character or a byte outside ASCII is written as 64 hex digits
// derived from key and name together. The same key under another name gives other digits, so each
// row carries its own name.
TEST(WpaSupplicantRender, KeysTheFileCannotHoldBecomeTheDerivedKey) {
    // Debian's wpa_passphrase is the reference for the derived key.
    struct Row {
        std::string ssid, psk;
    };
    const std::vector<Row> rows = {
        {"Home", "pa\"ss#word"},
        {"Caf\xc3\xa9", "cl\xc3\xa9 secr\xc3\xa8te"},
        {"Office", "line\nbreak key"},
        {std::string(32, '\xff'), "tab\tinside"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.psk);
        std::string text = WpaSupplicant::renderConfiguration({{row.ssid, row.psk, true, false, 0}});
        std::string pmk = referencePmk(row.ssid, row.psk);
        // Has to stop here on failure: with an empty reference the search below would look for a
        // bare psk= line and no longer prove anything.
        ASSERT_EQ(pmk.size(), 64u);
        EXPECT_NE(text.find("\n\tpsk=" + pmk + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(row.psk), std::string::npos);
    }
}

TEST_F(WpaSupplicantTest, SaveConfigurationStoresTheTextAsSetting) {
    WpaSupplicant w(paths);
    std::vector<WifiNetwork> nets = {{"A", "secret123", true, false, 50}, {"B", "", false, true, 10}};
    w.saveConfiguration(nets);
    std::string stored = PersistenceManager::getInstance().get("wpa_supplicant_conf");
    std::string text = WpaSupplicant::renderConfiguration(nets);
    // The store gives values back without trailing white space.
    EXPECT_EQ(stored, text.substr(0, text.size() - 1));
    EXPECT_FALSE(w.isRunning());
    EXPECT_FALSE(std::ifstream(paths.configPath).good()) << "saving must not touch the file";
}

// ----------------------------------------------- hostile names and keys, real parser

struct Hostile {
    const char* name;
    std::string ssid;
    bool wpa;
    bool hidden;
    std::string psk;
    std::string pskKind;  // what the parser must see: passphrase:LEN, raw or none
};

// One table serves both the single-network and the saved-list test. The number after passphrase:
// counts the bytes of a quoted key: $(reboot)`reboot`; has 9 + 8 + 1 = 18. Raw means a 64-digit
// key, either supplied by the row or derived because the key holds a quote, line break or accented
// letter. Braces, backslashes and shell characters stay in quotes. No name here exceeds 32 bytes,
// since longer ones are refused earlier.
std::vector<Hostile> hostileRows() {
    return {
        {"plain", "Home", true, false, "secret123", "passphrase:9"},
        {"quote and hash", "Ca\"fe#1", true, false, "pa\"ss#word", "raw"},
        {"line breaks adding a network", "x\"\npriority=99\n}\nnetwork={\n#", true, true,
         "k\"\nupdate_config=1\npkcs11_module_path=/tmp/x.so\n#", "raw"},
        {"closing brace", "}", false, true, "", "none"},
        {"block opener", "network={", true, false, "network={\n}", "raw"},
        {"block opener as key", "net", true, false, "}network={", "passphrase:10"},
        {"shell text", "$(reboot)", true, false, "$(reboot)`reboot`;", "passphrase:18"},
        {"32 bytes of 0xFF", std::string(32, '\xff'), true, false, std::string(63, 'x'), "passphrase:63"},
        {"UTF-8", "Caf\xc3\xa9 \xc3\xbc\xf0\x9f\x93\xb6", true, false, "cl\xc3\xa9 secr\xc3\xa8te", "raw"},
        {"backslashes", "back\\slash\\", true, false, "key\\with\\slash", "passphrase:14"},
        {"tab in name", "a\tb", false, false, "", "none"},
        {"64-hex key", "Lab", true, false, "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef", "raw"},
        {"open with key given", "Open Net", false, false, "x\"\nnetwork={", "none"},
    };
}

// The name is in hex, so control characters in it cannot blur the comparison. Callers append the
// key part, which depends on the table.
std::string expectedReport(const WifiNetwork& n) {
    return "ssid=" + hex(n.ssid) + " priority=" + std::to_string(n.priority) + " scan_ssid=" + (n.hidden ? "1" : "0") +
           " key_mgmt=" + (n.wpa ? "default" : "NONE");
}

TEST_F(WpaSupplicantTest, HostileNamesParseAsExactlyTheIntendedNetwork) {
    WpaSupplicant w(paths);
    for (const auto& row : hostileRows()) {
        SCOPED_TRACE(row.name);
        std::optional<std::string> psk;
        if (row.wpa) psk = row.psk;
        ASSERT_NO_THROW(w.start(row.ssid, row.wpa, row.hidden, psk));
        ASSERT_TRUE(w.isRunning());
        WifiNetwork n{row.ssid, row.psk, row.wpa, row.hidden, 0};
        EXPECT_EQ(report(), expectedReport(n) + " psk=" + row.pskKind + "\n");
        // Exactly the rendered lines: nothing was added by the values.
        EXPECT_EQ(splitLines(orvtest::readFile(paths.configPath)).size(), 7u + (row.hidden ? 1 : 0));
        struct stat st {};
        ASSERT_EQ(::stat(paths.configPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        w.stop();
    }
    // The key never reaches the log.
    for (const auto& row : hostileRows()) {
        if (row.wpa && row.psk.size() > 3) {
            EXPECT_FALSE(log.contains(row.psk)) << row.name;
        }
    }
}

TEST_F(WpaSupplicantTest, HostileSavedListParsesAsExactlyTheSavedNetworks) {
    std::vector<WifiNetwork> nets;
    // Priorities fall from 50 to 38 over the 13 rows. Being distinct, they tie each reported line
    // to its row.
    int32_t prio = 50;
    for (const auto& row : hostileRows()) nets.push_back({row.ssid, row.psk, row.wpa, row.hidden, prio--});
    WpaSupplicant w(paths);
    w.saveConfiguration(nets);
    ASSERT_NO_THROW(w.start());
    std::string expected;
    size_t i = 0;
    for (const auto& row : hostileRows()) expected += expectedReport(nets[i++]) + " psk=" + row.pskKind + "\n";
    EXPECT_EQ(report(), expected);
    w.stop();
}

// The setting is filled directly, since saveConfiguration() would turn the quote in this name into
// hex and the parser would accept it.
TEST_F(WpaSupplicantTest, ParserRejectionFailsTheStart) {
    // A saved text that is not a valid configuration: the supplicant refuses it.
    PersistenceManager::getInstance().set("wpa_supplicant_conf",
                                          "ctrl_interface=/var/wpa_supplicant\n\nnetwork={\n\tssid=\"Ca\"fe#1\"\n}\n");
    WpaSupplicant w(paths);
    try {
        w.start();
        FAIL() << "start succeeded";
    } catch (const std::runtime_error& e) {
        // An exit value of -1 reaches the parent as 255, since just the low eight bits are passed
        // on.
        EXPECT_EQ(std::string(e.what()), "Error starting WPA Supplicant: exit status 255");
    }
    EXPECT_FALSE(w.isRunning());
}

// Names of a length a network cannot have. Written as given, a name of 33 bytes or more
// makes Debian's parser refuse the whole file, the good network saved beside it too; an
// empty one parses as a network of no name, which matches any network in reach. Both
// are refused with a clear error before anything is stored or written.
TEST_F(WpaSupplicantTest, NamesOfInvalidLengthAreRefusedBeforeAnythingIsWritten) {
    std::string accents17;  // 17 letters of two UTF-8 bytes each
    // 17 letters make 34 bytes. A check that counted letters would let this name through.
    for (int i = 0; i < 17; ++i) accents17 += "\xc3\xa9";
    struct Row {
        const char* name;
        std::string ssid;
        std::string asWritten;  // the value the file would hold without the check
        bool parserRefuses;
    };
    // The empty name is the one row the parser accepts, so there the length check in the class is
    // all that stops it.
    const std::vector<Row> rows = {
        {"empty", "", "\"\"", false},
        {"33 bytes", std::string(33, 'a'), "\"" + std::string(33, 'a') + "\"", true},
        {"64 bytes", std::string(64, 'b'), "\"" + std::string(64, 'b') + "\"", true},
        {"33 bytes of 0xFF in hex", std::string(33, '\xff'), hex(std::string(33, '\xff')), true},
        {"17 two-byte letters", accents17, hex(accents17), true},
    };
    const WifiNetwork good{"Home", "secret123", true, false, 50};
    const std::string goodBlock = "network={\n\tssid=\"Home\"\n\tpsk=\"secret123\"\n\tpriority=50\n}\n";
    const std::string checkPid = dir.file("check/wpa.pid");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The file without the check, through the real parser.
        orvtest::writeFile(dir.file("unchecked.conf"),
                           "ctrl_interface=/var/wpa_supplicant\n\n" + goodBlock + "\nnetwork={\n\tssid=" + row.asWritten +
                               "\n\tkey_mgmt=NONE\n\tpriority=10\n}\n");
        int status;
        {
            // The braces limit the override to this one run, so the starts further down see the
            // normal environment.
            ScopedEnv checkOnly("ORV_WPA_EXIT", "7");  // the stand-in stops after the parser's check
            status = orvtest::run({paths.program, "-c", dir.file("unchecked.conf"), "-i", "wlan0", "-P", checkPid});
        }
        if (row.parserRefuses) {
            EXPECT_EQ(status, 255);
        } else {
            EXPECT_EQ(status, 7);
            EXPECT_NE(orvtest::readFile(dir.file("check/wpa.networks")).find("ssid= priority=10"), std::string::npos);
        }

        // Ours: a clear error, nothing stored, nothing written, nothing started.
        PersistenceManager::getInstance().set("wpa_supplicant_conf", "saved before");
        // Both marker texts must survive the refused calls, which shows that the length check
        // comes before any write to the store or the file.
        orvtest::writeFile(paths.configPath, "previous");
        const std::string error = "Invalid SSID length: " + std::to_string(row.ssid.size()) + " bytes (1 to 32 allowed)";
        WpaSupplicant w(paths);
        try {
            w.saveConfiguration({good, WifiNetwork{row.ssid, "", false, false, 10}});
            ADD_FAILURE() << "saved";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
        EXPECT_EQ(PersistenceManager::getInstance().get("wpa_supplicant_conf"), "saved before");
        // Open and WPA starts are both tried. The WPA one gets a valid key, which leaves the name
        // as the sole reason for the refusal.
        for (const bool wpa : {false, true}) {
            try {
                w.start(row.ssid, wpa, false, wpa ? std::optional<std::string>("secret123") : std::nullopt);
                ADD_FAILURE() << "started";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), error);
            }
            EXPECT_FALSE(w.isRunning());
            EXPECT_EQ(orvtest::readFile(paths.configPath), "previous");
        }
        EXPECT_TRUE(log.contains("[Error] " + error));
    }
    // The longest and shortest names still go through, with the good network beside them.
    for (const std::string& edge : {std::string(32, 'c'), std::string("d")}) {
        WpaSupplicant w(paths);
        w.saveConfiguration({good, WifiNetwork{edge, "", false, false, 10}});
        ASSERT_NO_THROW(w.start());
        EXPECT_EQ(report(), expectedReport(good) + " psk=passphrase:9\n" +
                                expectedReport(WifiNetwork{edge, "", false, false, 10}) + " psk=none\n");
        w.stop();
    }
}

// ------------------------------------------------------------------ the pipe

TEST_F(WpaSupplicantTest, PipeMessages) {
    WpaSupplicant w(paths);
    struct Row {
        const char* name;
        std::vector<std::string> writes;  // written before the one read
        bool result;
        bool connected;                   // after the call (the caller's value is true before)
        std::string ip;                   // address afterwards
    };
    const std::string addr = "192.168.1.20";
    const std::vector<Row> rows = {
        {"nothing written", {}, false, true, ""},
        {"address", {"1:192.168.1.20"}, true, true, addr},
        {"loss keeps the address", {"0"}, true, false, addr},
        {"line feed after address", {"1:192.168.1.20\n"}, false, true, addr},
        {"line feed after loss", {"0\n"}, false, true, addr},
        {"other number", {"2"}, false, true, addr},
        {"loss and one", {"01"}, false, true, addr},
        {"three groups", {"1:1.2.3"}, false, true, addr},
        {"four digits", {"1:1234.1.1.1"}, false, true, addr},
        {"leading blank", {" 0"}, false, true, addr},
        {"no range test", {"1:999.999.999.999"}, true, true, "999.999.999.999"},
        {"text ends at a zero byte", {std::string("0\0trailing", 10)}, true, false, "999.999.999.999"},
        {"merged loss and address", {"0", "1:10.0.0.2"}, false, true, "999.999.999.999"},
        {"after a merge nothing is left", {}, false, true, "999.999.999.999"},
        {"255 bytes are read and judged", {std::string(255, '7')}, false, true, "999.999.999.999"},
        {"late address still arrives", {"1:10.0.0.3"}, true, true, "10.0.0.3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& m : row.writes) writeFifo(paths.fifoPath, m);
        bool connected = true;
        EXPECT_EQ(w.checkConnectionResult(connected), row.result);
        EXPECT_EQ(connected, row.connected);
        EXPECT_EQ(w.getIpAddress(), row.ip);
    }
    EXPECT_TRUE(log.contains("[Information] Read: 1:192.168.1.20"));
    EXPECT_TRUE(log.contains("Matches size: 4"));
    EXPECT_TRUE(log.contains("[Information] Detected WiFi connection"));
    EXPECT_TRUE(log.contains("[Information] Detected loss of WiFi"));
    EXPECT_TRUE(log.contains("[Error] Received weird message format: 01:10.0.0.2"));
    EXPECT_TRUE(log.contains("[Error] Received weird message format: " + std::string(255, '7')));
    EXPECT_FALSE(log.contains("flushing buffer"));
}

TEST_F(WpaSupplicantTest, MatchDumpListsEverySubMatch) {
    WpaSupplicant w(paths);
    writeFifo(paths.fifoPath, "1:10.1.2.3");
    bool connected = false;
    ASSERT_TRUE(w.checkConnectionResult(connected));
    // The four entries are the whole match, one that captured nothing and so prints as an empty
    // line, the 1, and the address.
    EXPECT_TRUE(log.text().find("Matches size: 4\nMatches:1:10.1.2.3\n\n1\n10.1.2.3\n") != std::string::npos)
        << log.text();
}

TEST_F(WpaSupplicantTest, OverlongMessageIsFlushedWithWhatFollows) {
    WpaSupplicant w(paths);
    // One byte more than the longest message that is still judged. The "0" is already waiting
    // behind it when the read happens, so the flush takes both.
    writeFifo(paths.fifoPath, std::string(256, '1'));
    writeFifo(paths.fifoPath, "0");
    bool connected = true;
    EXPECT_FALSE(w.checkConnectionResult(connected));
    EXPECT_TRUE(connected);
    EXPECT_TRUE(log.contains("[Warning] Message to long for buffer, flushing buffer..."));
    EXPECT_FALSE(w.checkConnectionResult(connected)) << "the message after it went with it";
    writeFifo(paths.fifoPath, std::string(300, '1'));
    EXPECT_FALSE(w.checkConnectionResult(connected));
    writeFifo(paths.fifoPath, "1:10.0.0.9");
    EXPECT_TRUE(w.checkConnectionResult(connected));
    EXPECT_EQ(w.getIpAddress(), "10.0.0.9");
}

TEST_F(WpaSupplicantTest, SilentWriterIsNothingPending) {
    WpaSupplicant w(paths);
    // A writer holding the pipe open without writing makes reads fail with EAGAIN.
    int fd = ::open(paths.fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A nonblocking read of an empty pipe returns 0 while nobody has it open for writing, but
    // fails with EAGAIN once a writer is there. Both must count as no message.
    ASSERT_GE(fd, 0);
    bool connected = true;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(w.checkConnectionResult(connected));
    ASSERT_EQ(::write(fd, "0", 1), 1);
    EXPECT_TRUE(w.checkConnectionResult(connected));
    EXPECT_FALSE(connected);
    ::close(fd);
    EXPECT_FALSE(w.checkConnectionResult(connected));
    EXPECT_FALSE(log.contains("Error reading from the named pipe"));
}

TEST_F(WpaSupplicantTest, ConcurrentReadersTakeEachMessageOnce) {
    WpaSupplicant w(paths);
    std::atomic<int> understood{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                bool c = false;
                if (w.checkConnectionResult(c)) ++understood;
                (void)w.getIpAddress();
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        writeFifo(paths.fifoPath, "1:10.0.0." + std::to_string(i));
        // Waits for this message to be counted before writing the next, so that two are never in
        // the pipe together and merged. A lost message leaves the count short and the wait runs
        // out.
        ASSERT_TRUE(orvtest::waitFor([&] { return understood.load() == i + 1; }, 5s)) << i;
    }
    done = true;
    // The readers hold w and the counters by reference, so they must end before these go out of
    // scope.
    for (auto& t : readers) t.join();
    EXPECT_EQ(w.getIpAddress(), "10.0.0.19");
}

// ------------------------------------------------------ construction and clean-up

TEST_F(WpaSupplicantTest, PipeLifecycle) {
    {
        // The inner block ends the object's life, so the destructor's log line and the removal of
        // the pipe can be checked right after it.
        WpaSupplicant w(paths);
        EXPECT_TRUE(log.contains("[Information] Creating WPA Supplicant"));
        struct stat st {};
        ASSERT_EQ(::lstat(paths.fifoPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_TRUE(log.contains("[Information] Destroying WPA Supplicant"));
    EXPECT_NE(::access(paths.fifoPath.c_str(), F_OK), 0) << "the pipe is removed";

    // A pipe left behind by a crashed run does not stop the start.
    ASSERT_EQ(::mkfifo(paths.fifoPath.c_str(), 0600), 0);
    {
        WpaSupplicant w(paths);
        writeFifo(paths.fifoPath, "0");
        bool connected = true;
        EXPECT_TRUE(w.checkConnectionResult(connected));
    }

    // Anything else under that name is left alone and the construction fails.
    orvtest::writeFile(paths.fifoPath, "not a pipe");
    try {
        WpaSupplicant w(paths);
        FAIL() << "constructed over a regular file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error creating named pipe: File exists");
    }
    // No destructor runs for an object whose constructor threw, and the constructor has to leave
    // the file in place too.
    EXPECT_EQ(orvtest::readFile(paths.fifoPath), "not a pipe");
    EXPECT_TRUE(log.contains("[Error] Error creating named pipe: File exists"));
}

// --------------------------------------------------------- start, stop, restart

TEST_F(WpaSupplicantTest, StartConnectStopRestart) {
    // Declared before w, so it outlasts the object, and still in force for the second start
    // further down. The program waits 0.2 seconds and then reports an address.
    ScopedEnv scenario("ORV_WPA_SCENARIO", "sleep 0.2;send 1:10.0.0.23");
    WpaSupplicant w(paths);
    w.start("Home", true, false, std::string("secret123"));
    EXPECT_TRUE(w.isRunning());
    EXPECT_TRUE(log.contains("[Information] Creating temporal configuration file at: " + paths.configPath));
    EXPECT_TRUE(log.text().find("Starting WPA Supplicant with:\nSSID: Home\n") != std::string::npos);
    EXPECT_FALSE(log.contains("no wpa"));
    EXPECT_FALSE(log.contains("secret123"));
    const pid_t first = pid();
    ASSERT_GT(first, 1);
    EXPECT_TRUE(processAlive(first));

    bool connected = false;
    ASSERT_TRUE(waitResult(w, connected));
    EXPECT_TRUE(connected);
    EXPECT_EQ(w.getIpAddress(), "10.0.0.23");

    // Starting again while it runs fails and leaves the first supplicant alone.
    try {
        w.start("Other", false, false, std::nullopt);
        FAIL() << "second start succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Tried to start WPA Supplicant but it is already running!");
    }
    EXPECT_TRUE(log.contains("[Warning] Tried to start WPA Supplicant but it is already running!"));
    EXPECT_TRUE(w.isRunning());
    EXPECT_EQ(pid(), first);
    EXPECT_TRUE(processAlive(first));

    // Stop: the supplicant gets SIGINT, the script reports the loss, which ends the wait.
    auto t0 = std::chrono::steady_clock::now();
    w.stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(w.isRunning());
    // Unlike a reported loss, which keeps the address, a stop clears it.
    EXPECT_EQ(w.getIpAddress(), "");
    // stop() waits for the reported loss and not for the process to end, so the process may live a
    // little longer.
    EXPECT_TRUE(orvtest::waitFor([&] { return !processAlive(first); }, 10s));
    for (const char* line : {"About to stop WPA Supplicant", "Waiting for supplicant to really stop",
                             "Out of WPA Supplicant wait loop", "Detected loss of WiFi"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }

    // Restart on the saved configuration.
    w.saveConfiguration({{"Home", "secret123", true, false, 50}, {"Edge", "", false, true, 10}});
    w.start();
    EXPECT_TRUE(log.contains("[Information] Starting WPA supplicant with internal configuration"));
    EXPECT_EQ(report(), "ssid=" + hex("Home") + " priority=50 scan_ssid=0 key_mgmt=default psk=passphrase:9\nssid=" +
                            hex("Edge") + " priority=10 scan_ssid=1 key_mgmt=NONE psk=none\n");
    const pid_t second = pid();
    EXPECT_NE(second, first);
    ASSERT_TRUE(waitResult(w, connected));
    EXPECT_TRUE(connected);
    w.stop();
    EXPECT_TRUE(orvtest::waitFor([&] { return !processAlive(second); }, 10s));

    try {
        w.stop();
        FAIL() << "stop of a stopped supplicant succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Tried to stop WPA Supplicant but it is not running");
    }
    EXPECT_TRUE(log.contains("[Warning] Tried to stop WPA Supplicant but it is not running"));
}

TEST_F(WpaSupplicantTest, OpenNetworkLogsNoWpa) {
    WpaSupplicant w(paths);
    w.start("Lumenhive0011", false, true, std::nullopt);
    EXPECT_TRUE(log.text().find("Starting WPA Supplicant with:\nSSID: Lumenhive0011\nno wpa") != std::string::npos);
    EXPECT_EQ(report(), "ssid=" + hex("Lumenhive0011") + " priority=0 scan_ssid=1 key_mgmt=NONE psk=none\n");
    w.stop();
}

// The key is checked before the file is written: an earlier configuration stays as it was, and no
// pid file appears because the program is never launched.
TEST_F(WpaSupplicantTest, MissingKeyFailsBeforeTheFileIsTouched) {
    orvtest::writeFile(paths.configPath, "previous");
    WpaSupplicant w(paths);
    try {
        w.start("Home", true, false, std::nullopt);
        FAIL() << "started without a key";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Passkey passed to start WPA Supplicant is null");
    }
    EXPECT_TRUE(log.contains("[Error] Passkey passed to start WPA Supplicant is null"));
    EXPECT_EQ(orvtest::readFile(paths.configPath), "previous");
    EXPECT_FALSE(w.isRunning());
    EXPECT_NE(::access(paths.pidPath.c_str(), F_OK), 0);
}

TEST_F(WpaSupplicantTest, FailingCommandReportsItsStatus) {
    ScopedEnv fail("ORV_WPA_EXIT", "3");
    WpaSupplicant w(paths);
    try {
        w.start("Home", false, false, std::nullopt);
        FAIL() << "start succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error starting WPA Supplicant: exit status 3");
    }
    EXPECT_FALSE(w.isRunning());

    paths.program = dir.file("no-such-program");
    // Built while w still holds the same pipe, which works because an existing pipe does not stop
    // construction.
    WpaSupplicant missing(std::move(paths));
    EXPECT_THROW(missing.start(), std::runtime_error);
    EXPECT_FALSE(missing.isRunning());
}

TEST_F(WpaSupplicantTest, StartsDrainStaleResults) {
    WpaSupplicant w(paths);
    // A loss reported by an earlier supplicant must not be taken for the new one's.
    writeFifo(paths.fifoPath, "0");
    // The start has to empty the pipe before the program runs; emptying it later could throw away
    // a result of the new run. The fixture's empty scenario makes sure the program sends nothing
    // itself, so a message found below would be the old one.
    w.start("Home", false, false, std::nullopt);
    bool connected = true;
    EXPECT_FALSE(w.checkConnectionResult(connected));
    w.stop();

    w.saveConfiguration({{"Home", "", false, false, 50}});
    writeFifo(paths.fifoPath, "0");
    w.start();
    EXPECT_FALSE(w.checkConnectionResult(connected));
    w.stop();
}

TEST_F(WpaSupplicantTest, StopNeverSignalsAStrangerAndStillStops) {
    // A live process that is not the supplicant.
    pid_t stranger = ::fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Row {
        const char* name;
        std::optional<std::string> pidText;  // none: no pid file
        const char* warning;
    };
    // The first four rows give no usable number. They matter because kill() reads 0 as the
    // caller's own process group and -1 as every process it may signal. The last two name live
    // processes that are something else, so the number alone is not enough and the process itself
    // has to be checked.
    const std::vector<Row> rows = {
        {"no pid file", std::nullopt, "No PID file exists for the WPA Supplicant"},
        {"not a number", "abc\n", "No PID file exists for the WPA Supplicant"},
        {"zero", "0\n", "No PID file exists for the WPA Supplicant"},
        {"negative", "-1\n", "No PID file exists for the WPA Supplicant"},
        {"init", "1\n", "PID file does not name a running WPA Supplicant: 1"},
        {"stranger", std::to_string(stranger) + "\n",
         "PID file does not name a running WPA Supplicant: "},
    };
    // Replaces the fixture's "0", so no report of a loss cuts the wait short.
    ScopedEnv quiet("ORV_WPA_ON_STOP", "");
    WpaSupplicant w(paths);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        w.start("Home", false, false, std::nullopt);
        const pid_t real = pid();
        // The pid file now says something else than the running stand-in.
        if (row.pidText) {
            orvtest::writeFile(paths.pidPath, *row.pidText);
        } else {
            ::unlink(paths.pidPath.c_str());
        }
        // Gives the object an address first; otherwise finding it empty after the stop would prove
        // nothing.
        writeFifo(paths.fifoPath, "1:10.0.0.5");
        bool connected = false;
        ASSERT_TRUE(w.checkConnectionResult(connected));
        auto t0 = std::chrono::steady_clock::now();
        w.stop();
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(w.isRunning());
        EXPECT_EQ(w.getIpAddress(), "");
        // Nothing answers, so the whole wait of 20 rounds of 50 ms runs, and no more.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 10s);
        EXPECT_TRUE(log.contains(std::string("[Warning] ") + row.warning));
        EXPECT_TRUE(processAlive(stranger));
        EXPECT_TRUE(processAlive(real)) << "only the pid file's process may be signalled";
        ::kill(real, SIGTERM);
        // Has to be gone before the next row, so that two supplicants never share the pipe and the
        // pid file.
        EXPECT_TRUE(orvtest::waitFor([&] { return !processAlive(real); }, 10s));
    }
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

TEST_F(WpaSupplicantTest, DestructorStopsARunningSupplicant) {
    pid_t running = 0;
    {
        WpaSupplicant w(paths);
        w.start("Home", false, false, std::nullopt);
        running = pid();
        EXPECT_TRUE(processAlive(running));
    }
    EXPECT_TRUE(log.contains("About to stop WPA Supplicant"));
    // Destruction without a prior stop() has to end the process too, or it would go on running
    // after its pipe is gone.
    EXPECT_TRUE(orvtest::waitFor([&] { return !processAlive(running); }, 10s));
    EXPECT_NE(::access(paths.fifoPath.c_str(), F_OK), 0);
}

}  // namespace
