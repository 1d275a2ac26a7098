// The saved configuration: what a start reads from it, and the exact texts that reach
// the boot environment once commissioning succeeded.
#include <gtest/gtest.h>

#include <string>

#include "DevicePaths.h"
#include "PersistenceManager.h"
#include "PersistentConfig.h"
#include "QrPayload.h"
#include "TestSupport.h"
#include "WpaSupplicant.h"

namespace {

using nlohmann::json;

// The value exactly as the camera's tool prints it (fw_printenv -n adds one line break).
std::string printenv(const std::string& key) {
    // The line break the tool adds stays in the result, so expected texts end in "\n". A non-zero
    // exit gives "<unset>" instead, which keeps a variable that does not exist apart from one that
    // is empty.
    std::string out;
    int rc = orvtest::run({orv::systemProgram("fw_printenv"), "-n", key}, &out);
    return rc == 0 ? out : "<unset>";
}

// Each test gets its own directory, boot environment and log. A test with a table runs all its
// rows on that one set, so every row has to overwrite the settings it depends on.
class PersistentConfigTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so dir can already hand out names. Only the
    // program comes from outside the directory.
    PersistentConfigTest() {
        paths.fifoPath = dir.file("fifo");
        paths.configPath = dir.file("wpa_supplicant.conf");
        paths.pidPath = dir.file("run/wpa_supplicant.wlan0.pid");
        paths.program = orv::systemProgram("wpa_supplicant");
    }
    orvtest::TempDir dir;
    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    WpaSupplicant::Paths paths;
};

TEST_F(PersistentConfigTest, CheckTable) {
    struct Row {
        const char* name;
        const char* persistent;  // nullptr: unset
        const char* supplicant;  // nullptr: unset
        bool usable;
        bool ethernet;           // ethernetMode afterwards (starts as !ethernet to see it set)
        const char* logText;
    };
    // Wi-Fi is usable only when supplicant text is stored as well, while Ethernet needs none.
    // "wifi without networks" is the one refused row whose JSON is good, so its flag is still
    // written.
    const Row table[] = {
        {"unset", nullptr, "x", false, false, "Persistent configuration file not found"},
        {"ethernet, whatever the supplicant holds", R"({"ethernet":true})", nullptr, true, true,
         "Using persistent configuration file"},
        {"wifi with networks", R"({"ethernet":false})", "ctrl_interface=/var/wpa_supplicant", true, false,
         "Using persistent configuration file"},
        {"wifi without networks", R"({"ethernet":false})", nullptr, false, false, "Using persistent configuration file"},
        {"ethernet as text", R"({"ethernet":"yes"})", "x", false, true, "Persistent configuration file malformed."},
        {"key missing", R"({"eth":true})", "x", false, true, "Persistent configuration file malformed."},
        {"not an object", "[true]", "x", false, true, "Persistent configuration file malformed."},
        {"not JSON", "{", "x", false, true, "Persistent configuration file failed parsing: "},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto& settings = PersistenceManager::getInstance();
        // A nullptr column is stored as empty text, which also wipes what the previous row left.
        settings.set("persistent_config", row.persistent ? row.persistent : "");
        settings.set("wpa_supplicant_conf", row.supplicant ? row.supplicant : "");
        // Unusable content leaves the flag as it was.
        bool ethernetMode = row.usable || std::string(row.logText) == "Using persistent configuration file"
                                ? !row.ethernet
                                : row.ethernet;
        // The return value and the flag are separate results. For "wifi without networks" the flag
        // starts true, check returns false and the flag ends false. For "not JSON" it starts true
        // and must still be true, although check also returns false.
        EXPECT_EQ(PersistentConfig::check(ethernetMode), row.usable);
        EXPECT_EQ(ethernetMode, row.ethernet);
        // Only a part of the log has to match, so the parsing row stops at the colon and leaves
        // the parser's own detail open.
        EXPECT_TRUE(log.contains(row.logText)) << log.text();
    }
}

// Saving after a commissioning: the table of set-ups and the texts the tool returns.
TEST_F(PersistentConfigTest, SavedTextsByteForByte) {
    struct Row {
        const char* name;
        const char* code;
        bool ethernetMode;
        EdgeNegotiationResult edge;
        std::vector<WifiNetwork> networks;  // expected; empty with savesNetworks false
        bool savesNetworks;
        const char* persistent;
    };
    const EdgeNegotiationResult noEdge{};
    // These values must stay in step with edgeNet below, which is the network that save is
    // expected to make of them.
    const EdgeNegotiationResult edge{true, "EdgeNet", "edge-pass-1", true, true};
    // The fields are name, key, WPA, hidden and priority. The supplicant prefers the higher
    // number, so the network from the code (50) wins over the edge network (10) when both are in
    // reach. The quotes in the name also exercise escaping.
    const WifiNetwork home{"Home \"Net\"", "correct horse battery", true, false, 50};
    const WifiNetwork edgeNet{"EdgeNet", "edge-pass-1", true, true, 10};
    const std::vector<Row> table = {
        {"wifi", R"({"network":{"ssid":"Home \"Net\"","wpa":true,"psk":"correct horse battery"},"token":"t"})",
         false, noEdge, {home}, true, "{\"ethernet\":false}\n"},
        {"open hidden network keeps no key",
         R"({"network":{"ssid":"Cafe","wpa":false,"psk":"ignored","hidden":true},"token":"t"})", false, noEdge,
         {{"Cafe", "", false, true, 50}}, true, "{\"ethernet\":false}\n"},
        {"wifi and edge", R"({"network":{"ssid":"Home \"Net\"","wpa":true,"psk":"correct horse battery"},"token":"t"})",
         false, edge, {home, edgeNet}, true, "{\"ethernet\":false}\n"},
        {"edge only over wifi: secondary network only", R"({"edge":{"mac":"m"},"token":"t"})", false, edge, {edgeNet},
         true, "{\"ethernet\":false}\n"},
        {"ethernet saves no networks", R"({"token":"t"})", true, noEdge, {}, false, "{\"ethernet\":true}\n"},
        {"ethernet with an edge network saves it", R"({"edge":{"mac":"m"},"token":"t"})", true, edge, {edgeNet}, true,
         "{\"ethernet\":true}\n"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto& settings = PersistenceManager::getInstance();
        settings.set("persistent_config", "");
        // A marker instead of empty text, so that a save which leaves the variable alone can be
        // told from one which clears it.
        settings.set("wpa_supplicant_conf", "left by an earlier set-up");
        WpaSupplicant supplicant(paths);
        QrPayload p = QrPayload::parse(row.code);
        PersistentConfig::save(row.ethernetMode, p.qrConfig, row.edge, supplicant);
        EXPECT_EQ(printenv("persistent_config"), row.persistent);
        if (row.savesNetworks) {
            // The renderer supplies the expected text, so this table settles which networks are
            // saved and in what order. The literal text is pinned in WifiSetupTextAsSaved.
            EXPECT_EQ(printenv("wpa_supplicant_conf"), WpaSupplicant::renderConfiguration(row.networks) + "\n");
        } else {
            // Ethernet without an edge network must not touch networks saved before.
            EXPECT_EQ(printenv("wpa_supplicant_conf"), "left by an earlier set-up\n");
        }
        // What was saved is what the next start uses.
        bool ethernetMode = !row.ethernetMode;
        // The flag starts as the opposite of what was saved, so the next check passes only if
        // check really writes it.
        EXPECT_EQ(PersistentConfig::check(ethernetMode), true);
        EXPECT_EQ(ethernetMode, row.ethernetMode);
    }
    // The log has gathered the output of all rows by now, so one look after the loop covers every
    // key that was saved.
    EXPECT_FALSE(log.contains("correct horse")) << log.text();
    EXPECT_FALSE(log.contains("edge-pass")) << log.text();
    EXPECT_TRUE(log.contains("Saving main network"));
    EXPECT_TRUE(log.contains("Saving secondary network"));
}

// The exact saved text of a Wi-Fi set-up, written out once as the supplicant reads it.
TEST_F(PersistentConfigTest, WifiSetupTextAsSaved) {
    WpaSupplicant supplicant(paths);
    QrPayload p = QrPayload::parse(R"({"network":{"ssid":"TestNet","wpa":true,"psk":"correct horse battery"},"token":"t"})");
    // An edge network with an empty key and no WPA: it must come out with key_mgmt=NONE and
    // without a psk line. Neither network is hidden, so no scan_ssid line is expected.
    PersistentConfig::save(false, p.qrConfig, EdgeNegotiationResult{true, "Edge", "", false, false}, supplicant);
    // Spelled out by hand because the table above uses renderConfiguration for its expectation and
    // would follow a change in it. The last line break is the tool's, so the stored text itself
    // ends after the closing brace and one break.
    EXPECT_EQ(printenv("wpa_supplicant_conf"),
              "ctrl_interface=/var/wpa_supplicant\n"
              "\n"
              "network={\n"
              "\tssid=\"TestNet\"\n"
              "\tpsk=\"correct horse battery\"\n"
              "\tpriority=50\n"
              "}\n"
              "\n"
              "network={\n"
              "\tssid=\"Edge\"\n"
              "\tkey_mgmt=NONE\n"
              "\tpriority=10\n"
              "}\n"
              "\n");
}

}  // namespace
