// Builds firmware bundles and hostile archives at test time with zip, ln -s and
// Python's zipfile, and reaches into the updater for the installation rows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Updater.h"

namespace updtest {

struct TreeFile {
    std::string name;
    std::string data;
    mode_t mode = 0644;
    std::string symlink;  // when set, a symbolic link to this target instead of a file
};

void writeTree(const std::string& dir, const std::vector<TreeFile>& files);
// Zips everything under dir (names relative to dir; links stored as links).
void zipTree(const std::string& dir, const std::string& zipPath);
// A zip the zip tool would not make (see make_zip.py).
void makeZip(const std::string& zipPath, const nlohmann::json& spec);
std::string sha256sum(const std::string& path);
std::string md5sum(const std::string& path);
std::string sha256Of(const std::string& data);

// Locations of an updater confined to one test folder.
Updater::Locations locationsIn(const std::string& dir);

struct Outcome {
    std::vector<int> states;  // every distinct state seen, in order
    int result = -1;
    bool threw = false;
    std::string error;
};
// Follows an updater as the firmware-update state does, up to the end or the time limit.
Outcome follow(Updater& updater, std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace updtest

// Reaches the updater's private steps for the installation rows.
class UpdaterTestPeer {
public:
    // An updater whose own run has ended at once (nothing listens on the URL), ready
    // to run the installation steps by hand.
    static std::unique_ptr<Updater> idle(const Updater::Locations& locations);
    // The installation as its state runs it; on success the updater counts as succeeded.
    static void install(Updater& updater, const std::string& manifestPath);
    static std::string md5OfFile(const std::string& path) { return Updater::__md5OfFile(path); }
    static std::string sha256OfFile(const std::string& path) {
        std::string digest;
        Updater::__sha256OfFile(path, digest);
        return digest;
    }
    static const std::list<std::string>& updatedFiles(const Updater& u) { return u.updatedFiles; }
};
