// Updater steps that need no network: archive checks, unpacking, digests, the
// installation of a bundle's applications and the end-of-update bookkeeping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "BundleArchive.h"
#include "BundleFixture.h"
#include "TestSupport.h"
#include "Updater.h"

using updtest::TreeFile;

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is missing. The checks
// that nothing was left behind would overlook a dangling link if this followed links.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Returns the permission bits together with set-uid, set-gid and sticky, so a comparison with 0755
// also proves that those three are clear. A path that cannot be read gives 0, which fails a
// comparison with a real mode instead of stopping the test.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// ---- Archive checks before unpacking ----

struct ArchiveRow {
    const char* label;
    nlohmann::json spec;  // for make_zip.py; null: built by the row's own code
    // Part of the expected message, looked for anywhere in the returned text.
    const char* refusal;  // "" when the archive is accepted
};

// Builds one archive per row and hands it to findUnsafeEntry, which answers with an empty string
// for an acceptable archive and with a reason otherwise. The two accepted rows matter as much as
// the refusals. In streamed entries the sizes and checksum follow the data instead of standing in
// the local header, and the comparison of local headers with the directory must not take that for
// a mismatch.
TEST(BundleArchive, RefusesEntriesThatLeaveTheFolder) {
    // The row with "sub/../../evil.txt" goes one folder down and two up, so it ends one level
    // above the target. A check that only looked at the start of the name would miss it.
    const std::vector<ArchiveRow> rows = {
        {"plain files", {{"entries", {{{"name", "a.txt"}, {"data", "a"}}, {{"name", "sub/b.txt"}, {"data", "b"}}}}}, ""},
        {"streamed entries with data descriptors",
         {{"stream", true}, {"entries", {{{"name", "a.txt"}, {"data", "a"}}, {{"name", "b.txt"}, {"data", "bb"}}}}},
         ""},
        {"parent folder", {{"entries", {{{"name", "../evil.txt"}, {"data", "x"}}}}}, "climbs out"},
        {"parent deep inside", {{"entries", {{{"name", "sub/../../evil.txt"}, {"data", "x"}}}}}, "climbs out"},
        {"absolute name", {{"entries", {{{"name", "/tmp/evil.txt"}, {"data", "x"}}}}}, "absolute"},
        {"back-slashes", {{"entries", {{{"name", "..\\..\\evil.txt"}, {"data", "x"}}}}}, "back-slash"},
        {"symbolic link", {{"entries", {{{"name", "link"}, {"symlink", "/etc"}}}}}, "symbolic link"},
        {"local name differs from the directory",
         {{"entries", {{{"name", "good.txt"}, {"data", "x"}}}}, {"local_name", {{"index", 0}, {"name", "../x.txt"}}}},
         "differs from the directory"},
    };
    for (const ArchiveRow& row : rows) {
        SCOPED_TRACE(row.label);
        orvtest::TempDir dir;
        const std::string zip = dir.file("t.zip");
        updtest::makeZip(zip, row.spec);
        const std::string why = BundleArchive::findUnsafeEntry(zip);
        // Accepted rows need their own comparison. Searching for an empty string succeeds at
        // position 0 of any text, so the substring check below would pass whatever reason came
        // back.
        if (std::string(row.refusal).empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
        }
    }
}

// Complements the hand-made link entry of the table above with an archive written by the real zip
// program, and also checks that the message names the offending entry. The fourth field of the
// tree element is the link's target.
TEST(BundleArchive, RefusesLinksMadeByTheZipTool) {
    orvtest::TempDir dir;
    updtest::writeTree(dir.file("tree"), {{"dovrsign.txt", "m"}, {"etc", "", 0644, "/etc"}});
    updtest::zipTree(dir.file("tree"), dir.file("links.zip"));
    EXPECT_NE(BundleArchive::findUnsafeEntry(dir.file("links.zip")).find("symbolic link entry \"etc\""), std::string::npos);
}

TEST(BundleArchive, RefusesDataHiddenBeforeTheEntries) {
    // A self-extracting style prefix holding a whole entry: a tool that walks the local
    // headers would unpack it although the directory does not list it.
    orvtest::TempDir dir;
    updtest::makeZip(dir.file("hidden.zip"), {{"entries", {{{"name", "../../evil.txt"}, {"data", "x"}}}}});
    updtest::makeZip(dir.file("good.zip"), {{"entries", {{{"name", "a.txt"}, {"data", "a"}}}}});
    // The order of the two parts matters. Zip readers look for the directory from the end of the
    // file, so good.zip has to come last for its directory, which lists a.txt alone, to be the one
    // that counts.
    const std::string joined = orvtest::readFile(dir.file("hidden.zip")) + orvtest::readFile(dir.file("good.zip"));
    orvtest::writeFile(dir.file("sfx.zip"), joined);
    // Option -A corrects the stored offsets for the bytes put in front. Without it the archive
    // could be refused for wrong offsets, and the test would say nothing about the hidden entry. A
    // failure here therefore ends the test.
    ASSERT_EQ(orvtest::run({"zip", "-q", "-A", dir.file("sfx.zip")}), 0);
    EXPECT_NE(BundleArchive::findUnsafeEntry(dir.file("sfx.zip")).find("outside the listed entries"), std::string::npos);
}

// Covers a file with the wrong content, a file of zero length and a path that does not exist. Each
// must come back as a reason in the return value; the wording is left open, so only an empty
// answer fails.
TEST(BundleArchive, RefusesWhatIsNotAnArchive) {
    orvtest::TempDir dir;
    orvtest::writeFile(dir.file("text.zip"), "this is not a zip file\n");
    orvtest::writeFile(dir.file("empty.zip"), "");
    EXPECT_NE(BundleArchive::findUnsafeEntry(dir.file("text.zip")), "");
    EXPECT_NE(BundleArchive::findUnsafeEntry(dir.file("empty.zip")), "");
    EXPECT_NE(BundleArchive::findUnsafeEntry(dir.file("missing.zip")), "");
}

// Each unzip the camera may carry must accept the argument order we use.
TEST(BundleArchive, UnpacksWithEveryAvailableUnzip) {
    std::vector<std::vector<std::string>> tools = {{"/usr/bin/unzip"}};
    // BusyBox is optional on the machine that runs the tests and is tried only when it is
    // executable. The regular unzip is always in the list, so a machine without it fails here.
    if (::access("/bin/busybox", X_OK) == 0) tools.push_back({"/bin/busybox"});
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool[0]);
        orvtest::TempDir dir;
        updtest::writeTree(dir.file("tree"), {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
        updtest::zipTree(dir.file("tree"), dir.file("b.zip"));
        std::string program = tool[0];
        if (program == "/bin/busybox") {
            // BusyBox picks its applet from the name it is called by.
            program = dir.file("unzip");
            ASSERT_EQ(::symlink("/bin/busybox", program.c_str()), 0);
        }
        // The target folder is created before unpack is called, and it is reused for the missing
        // archive below, where unpack has to report the failure as text, just as it reports
        // success as an empty string.
        orvtest::makeDirs(dir.file("out"));
        EXPECT_EQ(BundleArchive::unpack(program, dir.file("b.zip"), dir.file("out")), "");
        EXPECT_EQ(orvtest::readFile(dir.file("out/a.txt")), "alpha");
        EXPECT_EQ(orvtest::readFile(dir.file("out/sub/b.txt")), "beta");
        EXPECT_NE(BundleArchive::unpack(program, dir.file("missing.zip"), dir.file("out")), "");
    }
}

// ---- Digests ----

TEST(UpdaterDigests, MatchTheSystemTools) {
    orvtest::TempDir dir;
    std::string data;
    // Multiplying by 7 and keeping the low byte runs through all 256 byte values before repeating,
    // because 7 is odd. The data thus holds zero bytes and values above 127, which would expose
    // code that treats file content as text.
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 7));
    // The lengths are 0, 1, 1024, 1025 and 3000 bytes. They would catch a reader that works in
    // blocks of 1024 and mishandles an empty file, a last block that is exactly full or a
    // remainder of one byte.
    const std::vector<std::string> contents = {"", "x", std::string(1024, 'a'), std::string(1025, 'b'), data};
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string path = dir.file("f" + std::to_string(i));
        orvtest::writeFile(path, contents[i]);
        EXPECT_EQ(UpdaterTestPeer::md5OfFile(path), updtest::md5sum(path)) << i;
        EXPECT_EQ(UpdaterTestPeer::sha256OfFile(path), updtest::sha256sum(path)) << i;
    }
    // A file that cannot be opened must raise an error and not yield the digest of empty input.
    // The whole message is compared, including the path and the system's reason.
    try {
        UpdaterTestPeer::md5OfFile(dir.file("missing"));
        FAIL() << "no error for a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error opening file \"" + dir.file("missing") + "\" reason: No such file or directory");
    }
}

// ---- Life cycle without a reachable server ----

TEST(UpdaterLifecycle, UnreachableOrPlainHttpUrlEndsWithUrlNotFound) {
    orvtest::ScopedBootEnv env;
    // Port 1 on the loopback address stands for a server that does not answer. The file URL names
    // something that normally exists on Linux, so its refusal has to come from the kind of URL and
    // not from an absent target.
    for (const char* url : {"https://127.0.0.1:1/updatebundle.zip", "http://127.0.0.1:1/updatebundle.zip",
                            "file:///etc/passwd", "ftp://127.0.0.1:1/x"}) {
        SCOPED_TRACE(url);
        orvtest::TempDir dir;
        UpdateRequest order;
        order.url = url;
        // Declared outside the inner block, which ends the updater's life before the folder checks
        // below. Those checks then see what remains after the destructor as well.
        updtest::Outcome o;
        {
            Updater updater(order, updtest::locationsIn(dir.path()));
            o = updtest::follow(updater);
            EXPECT_EQ(o.result, Updater::URL_NOT_FOUND);
            EXPECT_EQ(Updater::resultTexts.at(o.result), "URL Not found");
            // The end stays readable: same state, same code.
            int again = -1;
            EXPECT_EQ(updater.waitForStateChange(10, again), Updater::FINISHED);
            EXPECT_EQ(again, Updater::URL_NOT_FOUND);
        }
        // Neither the downloaded bundle, the unpack folder nor the record of updated files may
        // remain after an update that never got past its URL.
        EXPECT_FALSE(exists(dir.file("tmp/updatebundle.zip")));
        EXPECT_FALSE(exists(dir.file("tmp/updatebundle")));
        EXPECT_FALSE(exists(dir.file("mnt/UDISK/.updated_files")));
    }
}

TEST(UpdaterLifecycle, OnlyOneUpdaterAtATime) {
    orvtest::TempDir dir;
    UpdateRequest order;
    order.url = "https://127.0.0.1:1/updatebundle.zip";
    // Lives until the end of the test, so the second constructor meets an existing updater
    // whatever state that one has reached.
    Updater first(order, updtest::locationsIn(dir.path()));
    try {
        Updater second(order, updtest::locationsIn(dir.path()));
        FAIL() << "a second updater was created";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Tried to create more than one Updater");
    }
    // The first one is untouched and still ends normally.
    EXPECT_EQ(updtest::follow(first).result, Updater::URL_NOT_FOUND);
}

// The position in each list is the numeric code, for instance 0 for "Update OK", 1 for "URL Not
// found" and 8 for "Update stopped externally". Inserting a value in the middle shifts all later
// codes and fails here. Texts are compared exactly, spelling included, so changing one means
// changing it in both places.
TEST(UpdaterLifecycle, TextsOfStatesAndResults) {
    const std::vector<std::string> results = {"Update OK",
                                              "URL Not found",
                                              "Error downloading file",
                                              "MD5 hash differs",
                                              "Error decompressing the bundle file",
                                              "Internal error in updater module",
                                              "Signature file check failed",
                                              "Signature file not found in update bundle",
                                              "Update stopped externally"};
    // Stops the test when the number of results differs, so a newly added code cannot go unlisted
    // and the loop below does not ask for one that is absent.
    ASSERT_EQ(Updater::resultTexts.size(), results.size());
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(Updater::resultTexts.at(static_cast<int>(i)), results[i]);
    const std::vector<std::string> states = {"Checking URL",       "Downloading bundle", "Checking MD5",
                                             "Uncompressing files", "Checking signature", "Copyting files",
                                             "Finished"};
    for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(Updater::getStateName(static_cast<int>(i)), states[i]);
}

// The end of a failed update must never be read as success, however the waiter's
// wake-ups fall against the updater's last steps.
TEST(UpdaterLifecycle, AFailingUpdateIsNeverReadAsSuccess) {
    orvtest::TempDir dir;
    const Updater::Locations where = updtest::locationsIn(dir.path());
    UpdateRequest order;
    order.url = "https://127.0.0.1:1/updatebundle.zip";
    int successes = 0, unfinished = 0;
    // Every round creates an updater and destroys it at the end of the loop body, which is
    // required because two may not exist together. The wait argument cycles through 0, 1 and 2 to
    // vary where the wake-up falls.
    for (int i = 0; i < 1000; ++i) {
        Updater updater(order, where);
        // Short waits, so some land right on the move to the final state.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // Code 0 carries the text "Update OK". If the wait reported FINISHED before the result
            // was stored, this starting value would survive and be counted as a success.
            int result = 0;  // what a careless caller starts from
            const int state = updater.waitForStateChange(i % 3, result);
            if (state == Updater::FINISHED) {
                if (result == Updater::UPDATE_OK) ++successes;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ++unfinished;
                break;
            }
        }
    }
    // The totals are compared once after all rounds, so a rare race shows up as a number out of
    // 1000.
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(unfinished, 0);
}

// ---- Installation of the applications a manifest lists ----

struct InstallRow {
    const char* label;
    std::vector<TreeFile> bundle;  // files of the unpack folder besides the manifest
    std::string manifest;          // text, with HASH<name> replaced by the file's digest
    std::string error;             // part of the error text; "" when it installs
    // Lines expected in the record of updated files, in order and relative to the install root.
    // The same paths must then exist below that root.
    std::vector<std::string> record;
};

namespace {

// Replaces one marker per pass until none is left. For "HASH<a>" the name starts 5 characters in
// and is 1 long, and all 7 characters give way to 64 hex digits. Inserted digits can never form a
// new marker, so the loop ends. The named files must already be on disk when this runs.
std::string expandHashes(std::string text, const std::string& dir) {
    for (;;) {
        const size_t at = text.find("HASH<");
        if (at == std::string::npos) return text;
        const size_t close = text.find('>', at);
        const std::string name = text.substr(at + 5, close - at - 5);
        text.replace(at, close - at + 1, updtest::sha256sum(dir + "/" + name));
    }
}

}  // namespace

// Runs each manifest through a complete installation and checks either the installed files with
// their record, or the error text together with the absence of a record. Manifests without an
// application list, including one that is not an object, count as a successful update with nothing
// to do.
TEST(UpdaterInstall, ManifestRows) {
    const std::string tool = "#!/bin/sh\necho tool\n";
    // The hash rows sit on both sides of the correct 64 characters. With 63, halving gives 31
    // bytes and the size check refuses it. With 65, halving still gives 32, so the extra digit is
    // caught by the comparison instead. In the last row the JSON escape puts a real zero byte at
    // the end of dest, which a C string call would silently cut off.
    const std::vector<InstallRow> rows = {
        {"no applications", {}, R"({"version": "1"})", "", {}},
        {"not an object", {}, R"([1, 2])", "", {}},
        {"empty applications", {}, R"({"applications": []})", "", {}},
        {"uncompressed tool",
         {{"apps/tool", tool, 0755}},
         R"({"applications": [{"path": "apps/tool", "dest": "/usr/bin", "compressed": false, "hash": "HASH<apps/tool>"}]})",
         "",
         {"/usr/bin/tool.tmp"}},
        {"applications not an array", {}, R"({"applications": {"path": "x"}})",
         "The manifest was malformed. Reason: Wrong field type: applications", {}},
        {"element not an object", {}, R"({"applications": [7]})",
         "The manifest was malformed. Reason: Missing field: path", {}},
        {"missing dest", {{"a", "a"}},
         R"({"applications": [{"path": "a", "compressed": false, "hash": "HASH<a>"}]})",
         "The manifest was malformed. Reason: Missing field: dest", {}},
        {"path of the wrong type", {}, R"({"applications": [{"path": 1, "dest": "/x", "compressed": false, "hash": "0"}]})",
         "The manifest was malformed. Reason: Wrong field type: path", {}},
        {"compressed as text", {{"a", "a"}},
         R"({"applications": [{"path": "a", "dest": "/x", "compressed": "no", "hash": "HASH<a>"}]})",
         "The manifest was malformed. Reason: Wrong field type: compressed", {}},
        {"hash of 63 characters", {{"a", "a"}},
         R"({"applications": [{"path": "a", "dest": "/x", "compressed": false, "hash": "0123456789012345678901234567890123456789012345678901234567890ab"}]})",
         "Hash is of size 31, different than expected: 32", {}},
        {"hash of 65 characters", {{"a", "a"}},
         R"({"applications": [{"path": "a", "dest": "/x", "compressed": false, "hash": "HASH<a>0"}]})",
         "differs in hash calculated and loaded", {}},
        {"wrong hash", {{"a", "a"}, {"b", "b"}},
         R"({"applications": [{"path": "a", "dest": "/x", "compressed": false, "hash": "HASH<b>"}]})",
         "differs in hash calculated and loaded", {}},
        {"listed file missing", {},
         R"({"applications": [{"path": "nothing", "dest": "/x", "compressed": false, "hash": "0123456789012345678901234567890123456789012345678901234567890abc"}]})",
         "does not exist or can not be read", {}},
        {"malformed JSON", {}, R"({"applications": [)", "parse error", {}},
        {"parent folder in path", {{"a", "a"}},
         R"({"applications": [{"path": "../tmp/updatebundle/a", "dest": "/x", "compressed": false, "hash": "HASH<a>"}]})",
         "Forbidden path in field: path", {}},
        {"parent folder in dest", {{"a", "a"}},
         R"({"applications": [{"path": "a", "dest": "/usr/../../../etc", "compressed": false, "hash": "HASH<a>"}]})",
         "Forbidden path in field: dest", {}},
        {"NUL in dest", {{"a", "a"}},
         R"({"applications": [{"path": "a", "dest": "/usr/bin/tool\u0000", "compressed": false, "hash": "HASH<a>"}]})",
         "Forbidden path in field: dest", {}},
    };
    for (const InstallRow& row : rows) {
        SCOPED_TRACE(row.label);
        orvtest::TempDir dir;
        const Updater::Locations where = updtest::locationsIn(dir.path());
        std::string error;
        {
            auto updater = UpdaterTestPeer::idle(where);
            // Rows with no bundle files still need the folder, since the manifest is written into
            // it.
            orvtest::makeDirs(where.unpackDir);
            updtest::writeTree(where.unpackDir, row.bundle);
            // Comes after writeTree because expanding the markers reads the files just written.
            orvtest::writeFile(where.unpackDir + "/manifest.json", expandHashes(row.manifest, where.unpackDir));
            // Catches std::exception and not just runtime_error, because the parse error of the
            // JSON library derives from the former alone.
            try {
                UpdaterTestPeer::install(*updater, where.unpackDir + "/manifest.json");
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        // The unpack folder has to be gone after success and failure alike. This is checked once
        // the updater has been destroyed.
        EXPECT_FALSE(exists(where.unpackDir));
        if (row.error.empty()) {
            EXPECT_EQ(error, "");
            std::string expected;
            // An installed file is named after dest, the last part of path and the ending ".tmp",
            // so "apps/tool" with dest "/usr/bin" becomes "/usr/bin/tool.tmp".
            for (const auto& line : row.record) expected += line + "\n";
            EXPECT_EQ(orvtest::readFile(where.updatedFilesRecord), expected);
            for (const auto& line : row.record) EXPECT_TRUE(exists(where.installRoot + line)) << line;
        } else {
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
            EXPECT_FALSE(exists(where.updatedFilesRecord));
        }
    }
}

TEST(UpdaterInstall, CopiesWithPermissionBitsButNeverSetId) {
    orvtest::TempDir dir;
    const Updater::Locations where = updtest::locationsIn(dir.path());
    {
        auto updater = UpdaterTestPeer::idle(where);
        // Mode 06755 is 0755 plus set-uid and set-gid, which must be dropped on the way. The
        // second file's 0640 shows that the remaining bits come from the source and are not one
        // fixed value.
        updtest::writeTree(where.unpackDir, {{"apps/tool", "#!/bin/sh\n", 06755}, {"apps/conf", "c=1\n", 0640}});
        orvtest::writeFile(where.unpackDir + "/manifest.json",
                           nlohmann::json{{"applications",
                                           {{{"path", "apps/tool"}, {"dest", "/usr/bin"}, {"compressed", false},
                                             {"hash", updtest::sha256sum(where.unpackDir + "/apps/tool")}},
                                            {{"path", "apps/conf"}, {"dest", "/etc/app"}, {"compressed", false},
                                             {"hash", updtest::sha256sum(where.unpackDir + "/apps/conf")}}}}}
                               .dump());
        // An old copy is replaced, never appended to.
        updtest::writeTree(where.installRoot, {{"usr/bin/tool.tmp", "old content that is longer"}});
        UpdaterTestPeer::install(*updater, where.unpackDir + "/manifest.json");
    }
    // The old content has 26 characters and the new one 10, so a copy that wrote over the file
    // without shortening it would leave a visible tail.
    EXPECT_EQ(orvtest::readFile(where.installRoot + "/usr/bin/tool.tmp"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(where.installRoot + "/usr/bin/tool.tmp"), 0755u);
    EXPECT_EQ(modeOf(where.installRoot + "/etc/app/conf.tmp"), 0640u);
    // The record follows the order of the manifest and ends each path with a line break.
    EXPECT_EQ(orvtest::readFile(where.updatedFilesRecord), "/usr/bin/tool.tmp\n/etc/app/conf.tmp\n");
}

// For a compressed application dest names the folder itself, so "/opt/web" is unpacked into
// "/opt/web.tmp". The record gets one line for that folder and none for the files within.
TEST(UpdaterInstall, CompressedApplicationIsUnpackedIntoAFreshTmpFolder) {
    orvtest::TempDir dir;
    const Updater::Locations where = updtest::locationsIn(dir.path());
    updtest::writeTree(dir.file("web"), {{"index.html", "<html/>"}, {"js/app.js", "run()"}});
    {
        auto updater = UpdaterTestPeer::idle(where);
        orvtest::makeDirs(where.unpackDir);
        updtest::zipTree(dir.file("web"), where.unpackDir + "/web.zip");
        orvtest::writeFile(where.unpackDir + "/manifest.json",
                           nlohmann::json{{"applications",
                                           {{{"path", "web.zip"}, {"dest", "/opt/web"}, {"compressed", true},
                                             {"hash", updtest::sha256sum(where.unpackDir + "/web.zip")}}}}}
                               .dump());
        // Left over from an earlier, interrupted update.
        updtest::writeTree(where.installRoot, {{"opt/web.tmp/index.html", "stale"}, {"opt/web.tmp/old.txt", "stale"}});
        UpdaterTestPeer::install(*updater, where.unpackDir + "/manifest.json");
    }
    // The stale index.html must have been replaced and old.txt must have vanished, which together
    // show that the folder was emptied and not just unpacked over. The archive itself may not be
    // left among the unpacked files either.
    EXPECT_EQ(orvtest::readFile(where.installRoot + "/opt/web.tmp/index.html"), "<html/>");
    EXPECT_EQ(orvtest::readFile(where.installRoot + "/opt/web.tmp/js/app.js"), "run()");
    EXPECT_FALSE(exists(where.installRoot + "/opt/web.tmp/web.zip"));
    EXPECT_FALSE(exists(where.installRoot + "/opt/web.tmp/old.txt"));
    EXPECT_EQ(orvtest::readFile(where.updatedFilesRecord), "/opt/web.tmp\n");
}

TEST(UpdaterInstall, FailureRemovesEverythingInstalledSoFar) {
    struct Row {
        const char* label;
        // Builds the manifest entry for the second application. It runs once the bundle files
        // exist, so it can compute their digests, add an archive to the bundle or plant an
        // obstacle in the install root.
        std::function<nlohmann::json(const std::string& unpackDir, const std::string& installRoot)> second;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"second copy cannot be created",
         [](const std::string& u, const std::string& root) {
             // A regular file at "/blocked" makes it impossible to create the folder
             // "/blocked/bin" for the copy.
             orvtest::writeFile(root + "/blocked", "a file where a folder should be");
             return nlohmann::json{{"path", "b"}, {"dest", "/blocked/bin"}, {"compressed", false},
                                   {"hash", updtest::sha256sum(u + "/b")}};
         },
         "Can't update application number 2. Reason: Can't create temporal directory"},
        {"upper-case hash fails on the installed copy",
         [](const std::string& u, const std::string&) {
             std::string hash = updtest::sha256sum(u + "/b");
             // The digest stays the same number and only its letters change case. The cast to
             // unsigned char is the usual precondition of toupper, which is undefined for negative
             // values.
             for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return nlohmann::json{{"path", "b"}, {"dest", "/usr/bin"}, {"compressed", false}, {"hash", hash}};
         },
         "Can't update application number 2. Reason: Different hashes for"},
        {"compressed application climbing out of its folder",
         [](const std::string& u, const std::string&) {
             // The harmless entry comes first, so unpacking before checking would leave a partly
             // filled "/opt/web.tmp" for the assertions below to find.
             updtest::makeZip(u + "/evil.zip", {{"entries", {{{"name", "ok.txt"}, {"data", "x"}},
                                                             {{"name", "../../escaped.txt"}, {"data", "x"}}}}});
             return nlohmann::json{{"path", "evil.zip"}, {"dest", "/opt/web"}, {"compressed", true},
                                   {"hash", updtest::sha256sum(u + "/evil.zip")}};
         },
         "Can't update application number 2. Reason: Error decompressing"},
        {"compressed application that is no archive",
         [](const std::string& u, const std::string&) {
             // The hash is correct for this plain text file, so the failure has to come from
             // unpacking and not from the digest check.
             return nlohmann::json{{"path", "b"}, {"dest", "/opt/web"}, {"compressed", true},
                                   {"hash", updtest::sha256sum(u + "/b")}};
         },
         "Can't update application number 2. Reason: Error decompressing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        orvtest::TempDir dir;
        const Updater::Locations where = updtest::locationsIn(dir.path());
        std::string error;
        {
            auto updater = UpdaterTestPeer::idle(where);
            updtest::writeTree(where.unpackDir, {{"a", "first"}, {"b", "second"}});
            nlohmann::json first = {{"path", "a"}, {"dest", "/usr/bin"}, {"compressed", false},
                                    {"hash", updtest::sha256sum(where.unpackDir + "/a")}};
            nlohmann::json second = row.second(where.unpackDir, where.installRoot);
            orvtest::writeFile(where.unpackDir + "/manifest.json",
                               nlohmann::json{{"applications", {first, second}}}.dump());
            try {
                UpdaterTestPeer::install(*updater, where.unpackDir + "/manifest.json");
            } catch (const std::exception& e) {
                error = e.what();
            }
            // Shows that the first application really had been installed when the second failed.
            // Otherwise the absence checks below would prove nothing. It has to be read while the
            // updater still exists.
            EXPECT_EQ(UpdaterTestPeer::updatedFiles(*updater), std::list<std::string>{"/usr/bin/a.tmp"});
        }
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        EXPECT_NE(error.find("\n Aborting update process..."), std::string::npos);
        EXPECT_FALSE(exists(where.installRoot + "/usr/bin/a.tmp"));
        EXPECT_FALSE(exists(where.installRoot + "/usr/bin/b.tmp"));
        EXPECT_FALSE(exists(where.installRoot + "/opt/web.tmp"));
        // Two levels up from "/opt/web.tmp" is the install root, and two levels up from an unpack
        // folder at "tmp/updatebundle" is the temporary folder. The escaping entry is looked for
        // in both places.
        EXPECT_FALSE(exists(dir.file("escaped.txt")));
        EXPECT_FALSE(exists(where.installRoot + "/escaped.txt"));
        EXPECT_FALSE(exists(where.updatedFilesRecord));
    }
}
