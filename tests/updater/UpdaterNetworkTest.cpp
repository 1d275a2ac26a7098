// Whole updates against a scripted HTTPS server trusted through the test CA: every
// result of the updater, the hostile bundles, cancellation and the files left behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "BundleFixture.h"
#include "PersistenceManager.h"
#include "TestKit.h"
#include "TestSupport.h"
#include "Updater.h"

using updtest::TreeFile;

namespace {

const std::string kMarker = "orvanto-bundle-marker";  // 21 characters, as the camera's

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Looks through the process's threads by their kernel names. The comm file ends in a line break,
// hence the one added to the name, and Linux keeps at most 15 characters of a thread name, so a
// longer one would not be found.
bool threadNamed(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    bool found = false;
    // When the folder could not be opened the loop is skipped and the answer is false.
    while (dirent* e = tasks ? ::readdir(tasks) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::string comm = orvtest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (comm == name + "\n") found = true;
    }
    if (tasks) ::closedir(tasks);
    return found;
}

// A bundle folder with a valid signature file and a manifest over the given files.
struct BundleSpec {
    // A default BundleSpec is already a good bundle: the right signature and a manifest with an
    // empty application list. A test changes only the part it wants to break.
    std::vector<TreeFile> files;
    // Manifest entries: path, dest, compressed; the hash is the file's own unless set.
    struct App {
        std::string path, dest;
        bool compressed = false;
        std::string hash;
    };
    std::vector<App> apps;
    bool signature = true;
    std::string signatureText = kMarker;
    bool manifest = true;
    std::string manifestText;  // replaces the generated manifest when set
};

// Builds the bundle zip in dir/b.zip with the zip tool and returns its path.
std::string buildBundle(const orvtest::TempDir& dir, const BundleSpec& spec) {
    const std::string tree = dir.file("bundle-tree");
    // The folder may already hold files a test put there, such as a nested zip; they go into the
    // bundle too.
    orvtest::makeDirs(tree);
    updtest::writeTree(tree, spec.files);
    if (spec.signature) orvtest::writeFile(tree + "/dovrsign.txt", spec.signatureText);
    if (spec.manifest) {
        std::string text = spec.manifestText;
        if (text.empty()) {
            nlohmann::json apps = nlohmann::json::array();
            for (const auto& a : spec.apps) {
                // Hashes are taken from the files in the tree, so those must be written before
                // this point. An entry without a file makes sha256sum fail and throws, unless the
                // entry brings its own hash.
                apps.push_back({{"path", a.path},
                                {"dest", a.dest},
                                {"compressed", a.compressed},
                                {"hash", a.hash.empty() ? updtest::sha256sum(tree + "/" + a.path) : a.hash}});
            }
            text = nlohmann::json{{"applications", apps}}.dump(2);
        }
        orvtest::writeFile(tree + "/manifest.json", text);
    }
    // The zip lies beside the tree and not in it, so it cannot pick itself up.
    const std::string zip = dir.file("b.zip");
    updtest::zipTree(tree, zip);
    return zip;
}

nlohmann::json serving(const std::string& file, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json get = {{"method", "GET"}, {"path", "/fw/b.zip"}, {"status", 200}, {"body_file", file}};
    // Fields in extra are added to the GET route or replace its defaults: {"chunked": true} keeps
    // status 200 and the body file and adds one field.
    for (auto& [k, v] : extra.items()) get[k] = v;
    return {{"routes", {get}}, {"default", {{"status", 404}}}};
}


// Runs one whole update of the bundle at url and checks that nothing is left in the
// unpack folder or the bundle file afterwards.
updtest::Outcome runUpdate(const orvtest::TempDir& dir, const std::string& url, const std::string& md5,
                           const std::function<void(Updater::Locations&)>& adjust = nullptr) {
    Updater::Locations where = updtest::locationsIn(dir.path());
    if (adjust) adjust(where);
    UpdateRequest order;
    order.url = url;
    // The same figure is announced for whatever bundle is served. OversizeDownloadIsCutOff sends
    // 20 MB under it and still expects the transfer to complete, so no test here may count on this
    // value limiting the download.
    order.size = 100;
    order.newVersion = "0.3.0";
    order.md5 = md5;
    updtest::Outcome outcome;
    {
        // The block destroys the updater before the checks below, so they also cover what is
        // removed only on destruction.
        Updater updater(order, where);
        outcome = updtest::follow(updater);
    }
    EXPECT_FALSE(exists(where.bundleFile));
    EXPECT_FALSE(exists(where.unpackDir));
    return outcome;
}

class UpdaterNetwork : public ::testing::Test {
protected:
    // The setting lives in a singleton shared by the tests of this process, and one row of
    // BundleChecks blanks it, so it is written anew before each test.
    void SetUp() override { PersistenceManager::getInstance().set("update_marker", kMarker); }
    orvtest::ScopedBootEnv env;
};

}  // namespace

TEST_F(UpdaterNetwork, GoodBundleInstallsAndWritesTheRecord) {
    orvtest::TempDir dir;
    orvtest::TempDir web;
    updtest::writeTree(web.path(), {{"index.html", "<html/>"}, {"css/site.css", "body{}"}});
    // zip does not create folders, so the target folder comes first. It is the same bundle-tree
    // that buildBundle fills later, which is how web.zip gets into the bundle.
    orvtest::makeDirs(dir.file("bundle-tree/apps"));
    updtest::zipTree(web.path(), dir.file("bundle-tree/apps/web.zip"));
    BundleSpec spec;
    spec.files = {{"apps/tool", "#!/bin/sh\necho new\n", 0755}, {"apps/lib.so", std::string(5000, 'L'), 0644}};
    // The hashes are left empty and so computed from the files. Only web.zip is marked compressed,
    // which means it is unpacked at its destination instead of copied.
    spec.apps = {{"apps/tool", "/usr/bin"}, {"apps/web.zip", "/opt/web", true}, {"apps/lib.so", "/usr/lib"}};
    const std::string zip = buildBundle(dir, spec);
    orvtest::HttpsPeer peer(serving(zip));

    // A leftover of an earlier update in the unpack folder must not block this one.
    updtest::writeTree(dir.file("tmp/updatebundle"), {{"dovrsign.txt", "old"}, {"apps/tool", "old"}});

    const updtest::Outcome o = runUpdate(dir, peer.url("/fw/b.zip"), updtest::md5sum(zip));
    EXPECT_EQ(o.result, Updater::UPDATE_OK);
    EXPECT_EQ(o.states.back(), Updater::FINISHED);
    // Every state is passed in order (a fast step may pass between two waits).
    for (size_t i = 1; i < o.states.size(); ++i) EXPECT_LT(o.states[i - 1], o.states[i]);
    const std::string root = dir.file("root");
    // Installed items carry a .tmp ending: a plain file becomes dest/name.tmp, while a compressed
    // one turns dest itself into a folder, so /opt/web becomes /opt/web.tmp with the archive's
    // contents directly inside.
    EXPECT_EQ(orvtest::readFile(root + "/usr/bin/tool.tmp"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(orvtest::readFile(root + "/opt/web.tmp/index.html"), "<html/>");
    EXPECT_EQ(orvtest::readFile(root + "/opt/web.tmp/css/site.css"), "body{}");
    EXPECT_FALSE(exists(root + "/opt/web.tmp/web.zip"));
    // The record names paths as the device sees them, without the test's root folder, in manifest
    // order and one per line.
    EXPECT_EQ(orvtest::readFile(dir.file("mnt/UDISK/.updated_files")),
              "/usr/bin/tool.tmp\n/opt/web.tmp\n/usr/lib/lib.so.tmp\n");

    const auto requests = peer.requests();
    // Exactly one check and one transfer: a retry or a second probe would fail here.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/fw/b.zip");
}

TEST_F(UpdaterNetwork, ManifestWithoutApplicationsSucceedsWithAnEmptyRecord) {
    orvtest::TempDir dir;
    BundleSpec spec;
    spec.manifestText = R"({"version": "0.3.0"})";
    const std::string zip = buildBundle(dir, spec);
    orvtest::HttpsPeer peer(serving(zip));
    EXPECT_EQ(runUpdate(dir, peer.url("/fw/b.zip"), updtest::md5sum(zip)).result, Updater::UPDATE_OK);
    // Existence is checked separately, so that the empty text below stands for an empty record and
    // not for an absent one.
    EXPECT_TRUE(exists(dir.file("mnt/UDISK/.updated_files")));
    EXPECT_EQ(orvtest::readFile(dir.file("mnt/UDISK/.updated_files")), "");
}

// The URL check and the transfer: results 1 and 2.
TEST_F(UpdaterNetwork, UrlAndTransferFailures) {
    orvtest::TempDir files;
    // The bundle and its MD5 are good, so a row can fail only through what the server or its
    // certificate does.
    const std::string zip = buildBundle(files, BundleSpec{});
    const std::string md5 = updtest::md5sum(zip);
    struct Row {
        const char* label;
        nlohmann::json script;
        std::string cert;
        int result;
    };
    // The GET route would deliver the good bundle, so an updater that ignored the HEAD status
    // would get past the URL check and end with a different result. The Location header matters
    // for the 301 row, where the redirect must count as a failure and not be followed.
    auto headOnly = [&](int status) {
        return nlohmann::json{{"routes",
                               {{{"method", "HEAD"}, {"path", "/fw/b.zip"}, {"status", status},
                                 {"headers", {{"Location", "https://localhost/elsewhere.zip"}}}},
                                {{"method", "GET"}, {"path", "/fw/b.zip"}, {"status", 200}, {"body_file", zip}}}},
                              {"default", {{"status", 404}}}};
    };
    // In the last row HEAD succeeds and only the GET is dropped, which moves the expected result
    // from the URL check to the transfer.
    const std::vector<Row> rows = {
        {"HEAD answers 404", headOnly(404), "server", Updater::URL_NOT_FOUND},
        {"HEAD answers 403", headOnly(403), "server", Updater::URL_NOT_FOUND},
        {"HEAD answers 301", headOnly(301), "server", Updater::URL_NOT_FOUND},
        {"nothing at the path", {{"routes", nlohmann::json::array()}, {"default", {{"status", 404}}}}, "server",
         Updater::URL_NOT_FOUND},
        {"certificate of an unknown CA", serving(zip), "other-server", Updater::URL_NOT_FOUND},
        {"certificate for another host", serving(zip), "wronghost", Updater::URL_NOT_FOUND},
        {"connection dropped during the download",
         {{"routes",
           {{{"method", "HEAD"}, {"path", "/fw/b.zip"}, {"status", 200}},
            {{"method", "GET"}, {"path", "/fw/b.zip"}, {"drop", true}}}}},
         "server", Updater::ERROR_DOWNLOADING},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        orvtest::TempDir dir;
        orvtest::HttpsPeer peer(row.script, row.cert);
        const updtest::Outcome o = runUpdate(dir, peer.url("/fw/b.zip"), md5);
        EXPECT_EQ(o.result, row.result);
        EXPECT_FALSE(exists(dir.file("mnt/UDISK/.updated_files")));
    }
}

TEST_F(UpdaterNetwork, PlainHttpIsNeverFetched) {
    orvtest::TempDir dir;
    const std::string zip = buildBundle(dir, BundleSpec{});
    orvtest::HttpsPeer peer(serving(zip));
    // Points at the peer's own port with a correct bundle path, so the refusal cannot be blamed on
    // a closed port or a wrong name.
    const std::string url = "http://localhost:" + std::to_string(peer.port()) + "/fw/b.zip";
    EXPECT_EQ(runUpdate(dir, url, updtest::md5sum(zip)).result, Updater::URL_NOT_FOUND);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(UpdaterNetwork, OversizeDownloadIsCutOff) {
    orvtest::TempDir dir;
    // One byte more than the largest bundle an order may announce (20480 KB).
    const std::string big = dir.file("big.bin");
    {
        // Twenty blocks of 1048576 bytes are 20971520, the same as 20480 * 1024; the single
        // character after the loop takes the file one byte over.
        std::string block(1024 * 1024, 'z');
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 20; ++i) out << block;
        out << 'z';
    }
    // The order carries the file's real MD5, so a transfer that was not cut off would not be
    // stopped by the checksum and would give another result.
    const std::string md5 = updtest::md5sum(big);
    struct Row {
        const char* label;
        nlohmann::json extra;
    };
    // With a Content-Length the excess can be known before the body arrives. The chunked answer
    // announces no size, so there the limit has to hold on the bytes actually received.
    for (const Row& row : std::vector<Row>{{"with Content-Length", nlohmann::json::object()},
                                           {"chunked, size unknown up front", {{"chunked", true}}}}) {
        SCOPED_TRACE(row.label);
        orvtest::TempDir run;
        orvtest::HttpsPeer peer(serving(big, row.extra));
        EXPECT_EQ(runUpdate(run, peer.url("/fw/b.zip"), md5).result, Updater::ERROR_DOWNLOADING);
    }
    // A bundle of exactly the limit is accepted by the transfer (and fails later as no zip).
    std::ofstream(big, std::ios::binary | std::ios::trunc) << std::string(20 * 1024 * 1024, 'z');
    // The temporary stream above closes at the end of its statement, so the file is complete when
    // it is served and hashed. Chunked again, to test the limit on counted bytes: 20971520 must
    // pass.
    orvtest::HttpsPeer peer(serving(big, {{"chunked", true}}));
    orvtest::TempDir run;
    EXPECT_EQ(runUpdate(run, peer.url("/fw/b.zip"), updtest::md5sum(big)).result, Updater::ERROR_DECOMPRESSING);
}

// MD5, archive and signature: results 3, 4 and 6.
TEST_F(UpdaterNetwork, BundleChecks) {
    struct Row {
        const char* label;
        std::function<std::string(const orvtest::TempDir&)> make;  // returns the bundle path
        std::function<std::string(const std::string& md5)> md5;     // order's md5 from the real one
        int result;
        // Optional: rows that leave it out hold an empty function, which the loop tests before
        // calling.
        std::function<void()> before;
    };
    auto same = [](const std::string& m) { return m; };
    auto good = [](const orvtest::TempDir& d) { return buildBundle(d, BundleSpec{}); };
    // Adds a correct signature and an empty manifest after the hostile entry, so that entry is the
    // only reason to refuse the archive. The returned lambda holds its own copy of the entries
    // because it runs long after this call has ended.
    auto zipOf = [](nlohmann::json entries) {
        return [entries](const orvtest::TempDir& d) {
            nlohmann::json all = entries;
            all.push_back({{"name", "dovrsign.txt"}, {"data", kMarker}});
            all.push_back({{"name", "manifest.json"}, {"data", "{}"}});
            updtest::makeZip(d.file("b.zip"), {{"entries", all}});
            return d.file("b.zip");
        };
    };
    // The rows follow the order of the checks, MD5, then unpacking, then signature, and each is
    // good up to the check it aims at. The first has a digest of the right length, so only its
    // value can be at fault.
    const std::vector<Row> rows = {
        {"MD5 differs", good, [](const std::string&) { return std::string(32, '0'); }, Updater::MD5_DIFFERS},
        {"MD5 in upper case", good,
         [](const std::string& m) {
             std::string u = m;
             // md5sum prints lower case, so this is the same digest in different letters, and the
             // row expects the comparison to be exact. The cast to unsigned char is needed because
             // toupper is undefined for negative values.
             for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return u;
         },
         Updater::MD5_DIFFERS},
        {"not an archive",
         [](const orvtest::TempDir& d) {
             orvtest::writeFile(d.file("b.zip"), std::string(4096, 'x'));
             return d.file("b.zip");
         },
         same, Updater::ERROR_DECOMPRESSING},
        {"entry climbing out of the unpack folder", zipOf({{{"name", "../../escaped.txt"}, {"data", "x"}}}), same,
         Updater::ERROR_DECOMPRESSING},
        {"absolute entry", zipOf({{{"name", "/tmp/escaped.txt"}, {"data", "x"}}}), same,
         Updater::ERROR_DECOMPRESSING},
        {"symbolic link entry", zipOf({{{"name", "apps"}, {"symlink", "/tmp"}}}), same, Updater::ERROR_DECOMPRESSING},
        {"no signature file",
         [](const orvtest::TempDir& d) {
             BundleSpec s;
             s.signature = false;
             return buildBundle(d, s);
         },
         same, Updater::SIGNATURE_CHECK_FAILED},
        {"signature with a line end",
         [](const orvtest::TempDir& d) {
             BundleSpec s;
             // Makes 22 characters out of 21: the file must match the marker as a whole, with no
             // trimming and no match on the beginning alone.
             s.signatureText = kMarker + "\n";
             return buildBundle(d, s);
         },
         same, Updater::SIGNATURE_CHECK_FAILED},
        {"wrong signature",
         [](const orvtest::TempDir& d) {
             BundleSpec s;
             // Same length, and only the case of the last letter differs, so the comparison must
             // be case-sensitive and reach the end.
             s.signatureText = "orvanto-bundle-markeR";
             return buildBundle(d, s);
         },
         same, Updater::SIGNATURE_CHECK_FAILED},
        {"marker setting not provisioned", good, same, Updater::SIGNATURE_CHECK_FAILED,
         [] { PersistenceManager::getInstance().set("update_marker", ""); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Restored before each row, and before the row's own hook, so a hook that blanks the
        // marker affects its own row only.
        PersistenceManager::getInstance().set("update_marker", kMarker);
        if (row.before) row.before();
        orvtest::TempDir dir;
        const std::string zip = row.make(dir);
        orvtest::HttpsPeer peer(serving(zip));
        const updtest::Outcome o = runUpdate(dir, peer.url("/fw/b.zip"), row.md5(updtest::md5sum(zip)));
        EXPECT_EQ(o.result, row.result);
        // The unpack folder is tmp/updatebundle below dir, so "../../escaped.txt" would land
        // directly in dir and a climb of one level in dir/tmp. The check on /tmp itself belongs to
        // the absolute entry.
        EXPECT_FALSE(exists(dir.file("escaped.txt")));
        EXPECT_FALSE(exists(dir.file("tmp/escaped.txt")));
        EXPECT_FALSE(exists("/tmp/escaped.txt"));
        EXPECT_FALSE(exists(dir.file("mnt/UDISK/.updated_files")));
    }
}

// Manifest and installation: result 5, and whatever was installed is removed again.
TEST_F(UpdaterNetwork, InstallationFailuresRemoveWhatWasInstalled) {
    struct Row {
        const char* label;
        // Receives the row's folder so that it can also prepare the install root, as the failing
        // copy does.
        std::function<BundleSpec(const orvtest::TempDir&)> spec;
    };
    // The first application is good in each use and only the second varies, so the first may
    // already be installed when the failure comes. An empty secondHash means the file's real hash.
    auto twoApps = [](const std::string& secondDest, const std::string& secondHash) {
        BundleSpec s;
        s.files = {{"apps/one", "first"}, {"apps/two", "second"}};
        s.apps = {{"apps/one", "/usr/bin"}, {"apps/two", secondDest, false, secondHash}};
        return s;
    };
    const std::vector<Row> rows = {
        {"manifest missing",
         [](const orvtest::TempDir&) {
             BundleSpec s;
             s.manifest = false;
             return s;
         }},
        {"manifest malformed",
         [](const orvtest::TempDir&) {
             BundleSpec s;
             // Ends before the closing brackets, so the text as a whole is not valid JSON although
             // the part present looks like a usual entry.
             s.manifestText = R"({"applications": [{"path": "x", "dest": "/usr/bin")";
             return s;
         }},
        {"a listed hash is wrong", [&](const orvtest::TempDir&) { return twoApps("/usr/sbin", std::string(64, 'a')); }},
        {"second copy fails",
         [&](const orvtest::TempDir& d) {
             // With a plain file at /blocked, the folder /blocked/bin cannot be created. The
             // hashes are right, so the row gets as far as copying.
             orvtest::writeFile(d.file("root/blocked"), "a file where a folder should be");
             return twoApps("/blocked/bin", "");
         }},
        {"parent folder in a manifest path", [&](const orvtest::TempDir&) { return twoApps("/usr/../../etc", ""); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        orvtest::TempDir dir;
        // Made before the row's function runs, because that may write a file into it.
        orvtest::makeDirs(dir.file("root"));
        const std::string zip = buildBundle(dir, row.spec(dir));
        orvtest::HttpsPeer peer(serving(zip));
        const updtest::Outcome o = runUpdate(dir, peer.url("/fw/b.zip"), updtest::md5sum(zip));
        EXPECT_EQ(o.result, Updater::INTERNAL_ERROR);
        // The first application is valid by itself, so its absence shows the clean-up after a
        // later failure, or that nothing was copied at all.
        EXPECT_FALSE(exists(dir.file("root/usr/bin/one.tmp")));
        EXPECT_FALSE(exists(dir.file("root/usr/sbin/two.tmp")));
        EXPECT_FALSE(exists(dir.file("root/etc/two.tmp")));
        EXPECT_FALSE(exists(dir.file("mnt/UDISK/.updated_files")));
    }
}

// A stop or the destruction during a stalled download ends it at once with result 8.
TEST_F(UpdaterNetwork, CancelDuringASlowDownload) {
    orvtest::TempDir files;
    const std::string big = files.file("slow.bin");
    orvtest::writeFile(big, std::string(4 * 1024 * 1024, 's'));
    // 4 MB in pieces of 1024 bytes is 4096 pieces, and at 500 ms each that takes over half an
    // hour. The download therefore cannot finish by itself while the test runs.
    const nlohmann::json slow = serving(big, {{"chunk_bytes", 1024}, {"chunk_delay_ms", 500}});

    for (bool destroyOnly : {false, true}) {
        SCOPED_TRACE(destroyOnly ? "destroyed" : "stopped");
        orvtest::TempDir dir;
        orvtest::HttpsPeer peer(slow);
        Updater::Locations where = updtest::locationsIn(dir.path());
        UpdateRequest order;
        order.url = peer.url("/fw/b.zip");
        order.md5 = updtest::md5sum(big);
        // Held by pointer so that the test picks the moment of destruction and can time it.
        auto updater = std::make_unique<Updater>(order, where);
        // Wait until the body is flowing.
        ASSERT_TRUE(orvtest::waitFor(
            [&] {
                // A bundle file with bytes in it shows that the HEAD check is over and the GET is
                // under way, so the cancellation hits the transfer and not an earlier step.
                struct stat st {};
                return ::stat(where.bundleFile.c_str(), &st) == 0 && st.st_size > 0;
            },
            std::chrono::seconds(60)));
        EXPECT_TRUE(threadNamed("Updater"));
        // The clock covers the whole way out, including destruction in both cases. The one second
        // allowed is two chunk delays, far below the time the body still needs.
        const auto start = std::chrono::steady_clock::now();
        if (destroyOnly) {
            // Nobody calls stop() here, so the destructor has to end the download itself.
            updater.reset();
        } else {
            updater->stop();
            // The 30 seconds only keep a failing run from hanging; the time check below is the
            // strict one.
            const updtest::Outcome o = updtest::follow(*updater, std::chrono::seconds(30));
            EXPECT_EQ(o.result, Updater::STOPPED_EXTERNALLY);
            updater.reset();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_FALSE(exists(where.bundleFile));
        EXPECT_FALSE(exists(where.unpackDir));
    }
}

// An unpack folder that cannot be made is no update result: the error reaches the
// caller of waitForStateChange, and stays there on every later call.
TEST_F(UpdaterNetwork, UnpackFolderThatCannotBeMadeIsRaised) {
    orvtest::TempDir dir;
    const std::string zip = buildBundle(dir, BundleSpec{});
    orvtest::HttpsPeer peer(serving(zip));
    Updater::Locations where = updtest::locationsIn(dir.path());
    // A plain file in the place of the parent folder makes creation fail even for root, which
    // missing permissions would not.
    orvtest::writeFile(dir.file("not-a-folder"), "x");
    where.unpackDir = dir.file("not-a-folder/updatebundle");
    UpdateRequest order;
    order.url = peer.url("/fw/b.zip");
    order.md5 = updtest::md5sum(zip);
    {
        Updater updater(order, where);
        const updtest::Outcome o = updtest::follow(updater);
        EXPECT_TRUE(o.threw);
        // The message names the parent of the unpack folder, the level where creation fails, and
        // not the full path that was configured.
        EXPECT_NE(o.error.find("Can't create temporal directory \"" + dir.file("not-a-folder") + "\""), std::string::npos)
            << o.error;
        int result = -1;
        // follow() has already taken the exception once. A second call must throw again instead of
        // waiting or reporting an ordinary state.
        EXPECT_THROW(updater.waitForStateChange(10, result), std::runtime_error);
    }
    // Checked after the updater is gone: a run that ends in an exception must not leave the
    // downloaded bundle behind either.
    EXPECT_FALSE(exists(where.bundleFile));
}
