// The set-up code's parser: every check with its text and order, what it builds, and
// that hostile names and keys from a code reach the supplicant only as data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "DevicePaths.h"
#include "PersistenceManager.h"
#include "PersistentConfig.h"
#include "QrPayload.h"
#include "TestSupport.h"
#include "WpaSupplicant.h"

namespace {

using nlohmann::json;

// Refused rows leave out the last three members, which then stay empty and are not compared.
struct Row {
    const char* name;
    std::string text;
    std::string error;  // "" when accepted
    json qrConfig;      // expected when accepted
    std::string edgeMac;
    std::string token;
};

// Also serves as a switch: a row with this text is compared by its beginning only, all other
// refusals by their whole text.
const std::string kNotJson = "QR code is not valid JSON";

// An accepted network object is carried over with its extra keys, gains "hidden":false if it had
// none, and gets "eth":false. Without a network the result is just {"eth":true}. The edge address
// and the token are returned beside it, not inside it.
std::vector<Row> rows() {
    // Rows with two faults pin the order of the checks: {"wpa":"yes"} also lacks an ssid but must
    // report WPA, and a network without its psk is reported before the missing token. Valid JSON
    // that is no object, such as 42, gets as far as the token check.
    return {
        // accepted
        {"network without hidden and open", R"({"network":{"ssid":"Home","wpa":false},"token":"t1"})", "",
         json::parse(R"({"ssid":"Home","wpa":false,"hidden":false,"eth":false})"), "", "t1"},
        {"wpa with psk and hidden", R"({"network":{"ssid":"H","wpa":true,"psk":"k","hidden":true},"token":"t"})", "",
         json::parse(R"({"ssid":"H","wpa":true,"psk":"k","hidden":true,"eth":false})"), "", "t"},
        {"open network with a numeric psk (not examined)", R"({"network":{"ssid":"S","wpa":false,"psk":5},"token":"t"})",
         "", json::parse(R"({"ssid":"S","wpa":false,"psk":5,"hidden":false,"eth":false})"), "", "t"},
        {"only a token", R"({"token":"abc"})", "", json::parse(R"({"eth":true})"), "", "abc"},
        {"edge only", R"({"edge":{"mac":"aa:bb"},"token":"t"})", "", json::parse(R"({"eth":true})"), "aa:bb", "t"},
        {"edge and network, extra keys carried in network only",
         R"({"network":{"ssid":"N","wpa":false,"x":[1]},"edge":{"mac":"m"},"token":"t","other":1})", "",
         json::parse(R"({"ssid":"N","wpa":false,"x":[1],"hidden":false,"eth":false})"), "m", "t"},
        {"empty token (refused by the caller)", R"({"token":""})", "", json::parse(R"({"eth":true})"), "", ""},
        // refused, in check order
        {"network is an array", R"({"network":[],"token":"t"})", "Network key has invalid type"},
        {"network is a string", R"({"network":"x","token":"t"})", "Network key has invalid type"},
        {"wpa missing", R"({"network":{"ssid":"S"},"token":"t"})", "WPA key not found or has invalid type"},
        {"wpa string before missing ssid", R"({"network":{"wpa":"yes"},"token":"t"})",
         "WPA key not found or has invalid type"},
        {"hidden is text", R"({"network":{"ssid":"S","wpa":false,"hidden":"yes"},"token":"t"})",
         "Hidden key not found or has invalid type"},
        {"hidden before ssid", R"({"network":{"wpa":false,"hidden":1},"token":"t"})",
         "Hidden key not found or has invalid type"},
        {"ssid missing", R"({"network":{"wpa":false},"token":"t"})", "SSID key not found or has invalid type"},
        {"ssid a number", R"({"network":{"ssid":1,"wpa":false},"token":"t"})", "SSID key not found or has invalid type"},
        {"wpa without psk", R"({"network":{"ssid":"S","wpa":true},"token":"t"})",
         "PSK key not found or has invalid type"},
        {"psk a number", R"({"network":{"ssid":"S","wpa":true,"psk":12345678},"token":"t"})",
         "PSK key not found or has invalid type"},
        {"network fault before token fault", R"({"network":{"ssid":"S","wpa":true}})",
         "PSK key not found or has invalid type"},
        {"edge mac a number", R"({"edge":{"mac":5},"token":"t"})", "Edge MAC key not found or has invalid type"},
        {"edge not an object", R"({"edge":"aa:bb","token":"t"})", "Edge MAC key not found or has invalid type"},
        {"edge without mac", R"({"edge":{},"token":"t"})", "Edge MAC key not found or has invalid type"},
        {"token missing", R"({"network":{"ssid":"S","wpa":false}})", "Access token key not found or has invalid type"},
        {"token a number", R"({"token":7})", "Access token key not found or has invalid type"},
        {"empty array", "[]", "Access token key not found or has invalid type"},
        {"JSON string", R"("token")", "Access token key not found or has invalid type"},
        {"JSON number", "42", "Access token key not found or has invalid type"},
        {"truncated JSON", R"({"network":{"ssid":"S","wpa":true,"psk":"sec)", kNotJson},
        {"not JSON at all", "http://example.com/x", kNotJson},
        {"empty text", "", kNotJson},
    };
}

TEST(QrPayload, ChecksInOrderWithTheirTexts) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        if (row.error.empty()) {
            QrPayload p;
            // A throw here ends the whole test, since p would hold nothing worth comparing. The
            // trace names the row.
            ASSERT_NO_THROW(p = QrPayload::parse(row.text));
            // JSON objects compare by content, so the order of keys in the table does not matter,
            // but types do: the numeric psk has to remain the number 5.
            EXPECT_EQ(p.qrConfig, row.qrConfig);
            EXPECT_EQ(p.edgeMac, row.edgeMac);
            EXPECT_EQ(p.token, row.token);
            continue;
        }
        try {
            QrPayload::parse(row.text);
            // Records the failure without throwing, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the very start, so a result of 0 means
            // "begins with". Whatever detail follows the fixed text is left open.
            if (row.error == kNotJson) {
                EXPECT_EQ(std::string(e.what()).rfind(kNotJson, 0), 0u) << e.what();
            } else {
                EXPECT_STREQ(e.what(), row.error.c_str());
            }
        }
    }
}

TEST(QrPayload, SyntaxErrorQuotesNothingOfTheCode) {
    // The JSON library's own message would quote the bytes around the fault.
    const std::string secret = "correct horse battery";
    // Three kinds of syntax fault: a string that never ends, a missing comma, and a raw control
    // byte inside a string, which JSON forbids. The explicit std::string wrappers give all
    // elements one type, which the braced list needs.
    for (const std::string& text : {R"({"network":{"ssid":"S","wpa":true,"psk":")" + secret,
                                    std::string(R"({"token":"tok-123" "network")"), std::string("{\"token\":\"tok-123\x01\"}")}) {
        try {
            QrPayload::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // Looks for fragments rather than whole secrets, so a message that quotes only a piece
            // of one fails too.
            EXPECT_EQ(std::string(e.what()).find("correct"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("tok-"), std::string::npos) << e.what();
        }
    }
}

// ------------------------------------------------ hostile codes, real supplicant parser

using orvtest::hex;
using orvtest::ScopedEnv;

// Each row travels the full way: JSON text, parse, save, a started supplicant, and the list of
// networks that program writes after reading its configuration.
TEST(QrPayload, HostileCodesBecomeExactlyOneSavedNetwork) {
    struct Hostile {
        const char* name;
        std::string ssid;
        std::string psk;
        // Keys with a quote, a line break, a control byte or a non-ASCII letter are expected as
        // "raw", and the plain printable one as a passphrase with its length: `reboot` is 8, the
        // semicolon 1 and $(id) 5, together 14.
        std::string pskKind;  // as Debian's parser must see it
    };
    // A \x escape swallows every hex digit after it, so a letter from a to f directly behind one
    // would need a split literal. The lengths given for the control bytes must match their text: 2
    // + 3 + 1 = 6 for the key.
    const std::vector<Hostile> hostile = {
        {"line breaks adding a network", "x\"\npriority=99\n}\nnetwork={\n#", "k\"\nupdate_config=1\n#", "raw"},
        {"quote and hash", "Ca\"fe#1", "pa\"ss#word", "raw"},
        {"closing brace and shell text", "}$(reboot)", "`reboot`;$(id)", "passphrase:14"},
        {"UTF-8 name", "Caf\xc3\xa9", "cl\xc3\xa9 secr\xc3\xa8te", "raw"},
        {"control bytes", std::string("a\x01\x7f", 3), std::string("\x02\x03key\x7f", 6), "raw"},
    };
    orvtest::TempDir dir;
    orvtest::ScopedBootEnv env;
    orvtest::LogCapture log;
    // Must name the same file as paths.fifoPath below, so change both together.
    ScopedEnv fifo("ORV_WPA_FIFO", dir.file("fifo"));
    ScopedEnv scenario("ORV_WPA_SCENARIO", "");
    WpaSupplicant::Paths paths;
    paths.fifoPath = dir.file("fifo");
    paths.configPath = dir.file("wpa_supplicant.conf");
    paths.pidPath = dir.file("run/wpa_supplicant.wlan0.pid");
    paths.program = orv::systemProgram("wpa_supplicant");
    // Declared last and therefore destroyed first, while the directory and the environment it uses
    // still exist.
    WpaSupplicant supplicant(paths);

    for (const auto& row : hostile) {
        SCOPED_TRACE(row.name);
        // Building the code with the JSON library escapes quotes and control bytes, so parse
        // receives valid JSON and the hostile bytes arrive inside the values. dump() throws on
        // invalid UTF-8, so new rows have to be valid UTF-8.
        json code = {{"network", {{"ssid", row.ssid}, {"wpa", true}, {"psk", row.psk}}}, {"token", "tok-123"}};
        QrPayload p = QrPayload::parse(code.dump());
        // Checks the parser by itself first, so a name altered there is not mistaken for a fault
        // in saving.
        EXPECT_EQ(p.qrConfig.at("ssid").get<std::string>(), row.ssid);
        // The empty edge result adds no second network, so exactly one is expected below.
        PersistentConfig::save(false, p.qrConfig, EdgeNegotiationResult{}, supplicant);
        ASSERT_NO_THROW(supplicant.start());
        // The whole file must equal this single line. In the first row, an injected network would
        // show up as another line and an injected priority as 99 instead of 50. Writing the name
        // in hex keeps its line breaks from splitting the line.
        EXPECT_EQ(orvtest::readFile(dir.file("run/wpa_supplicant.wlan0.networks")),
                  "ssid=" + hex(row.ssid) + " priority=50 scan_ssid=0 key_mgmt=default psk=" + row.pskKind + "\n");
        // The object is shared by all rows, so each one has to end its supplicant before the next
        // calls start().
        supplicant.stop();
    }
    // Runs after the loop so that output from saving, starting and stopping is searched for every
    // key.
    for (const auto& row : hostile) EXPECT_FALSE(log.contains(row.psk)) << row.name;
}

}  // namespace
