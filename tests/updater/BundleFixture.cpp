/*
 * Makes the folders, archives and digests the updater tests need, and drives an updater to its
 * end. Trees are written first, then zipped and hashed by external tools, so expected digests do
 * not come from the updater's own code. A helper step that fails throws std::runtime_error, while
 * follow() hands an updater's exception back inside the Outcome. The peer's idle() relies on
 * follow() to see a run finish before install() calls the private steps.
 */
#include "BundleFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "TestSupport.h"

namespace updtest {

void writeTree(const std::string& dir, const std::vector<TreeFile>& files) {
    for (const TreeFile& f : files) {
        const std::string path = dir + "/" + f.name;
        const size_t slash = path.rfind('/');
        orvtest::makeDirs(path.substr(0, slash));
        // A link takes neither data nor mode; chmod would follow it and change the target instead.
        if (!f.symlink.empty()) {
            if (::symlink(f.symlink.c_str(), path.c_str()) != 0) throw std::runtime_error("ln -s " + path);
            continue;
        }
        orvtest::writeFile(path, f.data);
        // Set explicitly, so that the umask has no say in the final mode.
        if (::chmod(path.c_str(), f.mode) != 0) throw std::runtime_error("chmod " + path);
    }
}

void zipTree(const std::string& dir, const std::string& zipPath) {
    std::string out;
    // The folder changes before zip starts, so a relative zipPath would be resolved against dir.
    // An archive already at zipPath is added to, not replaced.
    if (orvtest::run({"/usr/bin/env", "-C", dir, "zip", "-q", "-r", "-y", zipPath, "."}, &out) != 0) {
        throw std::runtime_error("zip failed: " + out);
    }
}

void makeZip(const std::string& zipPath, const nlohmann::json& spec) {
    std::string out;
    if (orvtest::run({orvtest::systemPython(), orvtest::testSourceDir() + "/updater/make_zip.py", zipPath, spec.dump()},
                     &out) != 0) {
        throw std::runtime_error("make_zip.py failed: " + out);
    }
}

static std::string firstField(const std::vector<std::string>& argv) {
    std::string out;
    if (orvtest::run(argv, &out) != 0) throw std::runtime_error(argv[0] + " failed");
    return out.substr(0, out.find(' '));
}

std::string sha256sum(const std::string& path) { return firstField({"sha256sum", path}); }
std::string md5sum(const std::string& path) { return firstField({"md5sum", path}); }

std::string sha256Of(const std::string& data) {
    orvtest::TempDir dir;
    orvtest::writeFile(dir.file("x"), data);
    return sha256sum(dir.file("x"));
}

Updater::Locations locationsIn(const std::string& dir) {
    // Starts from the device's values, so a location not overridden below still points where the
    // device has it.
    Updater::Locations l = Updater::Locations::device();
    l.bundleFile = dir + "/tmp/updatebundle.zip";
    l.unpackDir = dir + "/tmp/updatebundle";
    l.updatedFilesRecord = dir + "/mnt/UDISK/.updated_files";
    l.installRoot = dir + "/root";
    orvtest::makeDirs(dir + "/tmp");
    orvtest::makeDirs(dir + "/mnt/UDISK");
    orvtest::makeDirs(dir + "/root");
    return l;
}

Outcome follow(Updater& updater, std::chrono::milliseconds limit) {
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reset on each pass. When the time limit runs out, outcome.result is still -1, which
        // callers can tell from a finished run.
        int result = -1;
        int state = -1;
        try {
            state = updater.waitForStateChange(100, result);
        } catch (const std::exception& e) {
            outcome.threw = true;
            outcome.error = e.what();
            return outcome;
        }
        if (outcome.states.empty() || outcome.states.back() != state) outcome.states.push_back(state);
        if (state == Updater::FINISHED) {
            outcome.result = result;
            return outcome;
        }
    }
    return outcome;
}

}  // namespace updtest

std::unique_ptr<Updater> UpdaterTestPeer::idle(const Updater::Locations& locations) {
    UpdateRequest order;
    order.url = "https://127.0.0.1:1/updatebundle.zip";
    auto updater = std::make_unique<Updater>(order, locations);
    updtest::Outcome o = updtest::follow(*updater);
    // Running into the time limit leaves -1 here and throws as well, so a returned updater has
    // really finished.
    if (o.result != Updater::URL_NOT_FOUND) throw std::runtime_error("idle updater did not end with result 1");
    return updater;
}

void UpdaterTestPeer::install(Updater& updater, const std::string& manifestPath) {
    updater.__parseManifest(manifestPath);
    // Parsing must come first, since it decides whether there are applications to install. If
    // either step throws, succeeded is not set here.
    if (updater.applications) updater.__updateApplications();
    updater.succeeded = true;
}
