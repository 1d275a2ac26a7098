// Firmware updater: checks the bundle URL, downloads the bundle, checks its MD5,
// unpacks it, checks its signature file and installs the applications its manifest
// lists, all on its own thread "Updater". Progress is its state number; the end is a
// result code. One updater at a time; a new one for every update order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "CurlHandle.h"
#include "UpdateRequest.h"

class Updater {
public:
    enum State : int {
        CHECKING_URL = 0,
        DOWNLOADING_BUNDLE = 1,
        CHECKING_MD5 = 2,
        UNCOMPRESSING_FILES = 3,
        CHECKING_SIGNATURE = 4,
        COPYING_FILES = 5,
        FINISHED = 6,
    };

    enum Result : int {
        UPDATE_OK = 0,
        URL_NOT_FOUND = 1,
        ERROR_DOWNLOADING = 2,
        MD5_DIFFERS = 3,
        ERROR_DECOMPRESSING = 4,
        INTERNAL_ERROR = 5,
        SIGNATURE_CHECK_FAILED = 6,
        SIGNATURE_NOT_FOUND = 7,
        STOPPED_EXTERNALLY = 8,
    };

    struct Application {
        std::string path;
        std::string dest;
        bool compressed = false;
        std::string hash;
    };

    // Where the updater keeps its files and finds its tools. The defaults are the
    // device's fixed paths; tests point them at a folder of their own.
    struct Locations {
        std::string bundleFile;          // "/tmp/updatebundle.zip"
        std::string unpackDir;           // "/tmp/updatebundle"
        std::string updatedFilesRecord;  // "/mnt/UDISK/.updated_files"
        std::string installRoot;         // joined in front of every manifest "dest"
        std::string unzipProgram;        // the system's unzip
        uint64_t maxBundleBytes = 20480ull * 1024;  // the largest bundle an order may announce

        static Locations device();
    };

    explicit Updater(const UpdateRequest& request);
    Updater(const UpdateRequest& request, const Locations& locations);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Waits at most timeoutMs for a state change and returns the current state. Once the
    // update has ended, result receives its code (the state is FINISHED from then on);
    // an error that ended the task is raised here. May be called again after the end.
    State waitForStateChange(int timeoutMs, int& result);

    // Asks the update to stop: a transfer in progress is aborted at once, any other step
    // ends first; the update then ends with STOPPED_EXTERNALLY.
    void stop();

    static const std::map<int, std::string> resultTexts;
    static const std::string& getStateName(int state);

private:
    friend class UpdaterTestPeer;

    int __run();
    void __transitionState(State next);
    int __finish(int result);
    void __doState();
    int __perform();

    static size_t __headerCallback(char* data, size_t size, size_t count, void* user);
    static size_t __writeCallback(char* data, size_t size, size_t count, void* user);
    static int __progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    static std::string __md5OfFile(const std::string& path);
    static void __sha256OfFile(const std::string& path, std::string& digest);

    static std::string __getFileName(const std::string& path);
    static std::string __getParentPath(const std::string& path);
    static void __createDirectories(const std::string& path);
    static void __removeDirectory(const std::string& path);
    void __deleteBundleFile();

    // Bundle installation.
    void __parseManifest(const std::string& path);
    void __parseApplications(const nlohmann::json& array);
    static std::string __checkManifestField(int kind, const std::string& name);
    void __checkApplicationHashes(const Application& application);
    void __updateApplications();
    static void __copyFile(const std::string& source, const std::string& target);
    static void __removeFile(const std::string& path);
    static void __removeInstalled(const std::string& path);
    static void __dropSetIdBits(const std::string& path);
    void __addUpdatedFile(const std::string& path);
    std::string __installPath(const std::string& devicePath) const;
    void __writeUpdatedFilesRecord();
    void __removeUpdatedFiles();

    orv::CurlHandle curl;
    CURLM* multi = nullptr;  // drives the one easy handle so a stop can interrupt a transfer
    std::atomic<bool> stopRequested{false};
    std::shared_future<int> task;
    std::unique_ptr<std::list<Application>> applications;
    std::string manifestPath;
    std::string unpackDir;
    std::list<std::string> updatedFiles;
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::atomic<bool> headerReceived{false};
    std::atomic<bool> urlFound{false};
    std::atomic<bool> succeeded{false};
    State state = CHECKING_URL;
    UpdateRequest request;

    Locations locations;
    std::string signaturePath;  // "dovrsign.txt" of the unpack directory
    std::string bundleManifestPath;  // "manifest.json" of the unpack directory
    // Stored before the move to FINISHED, so a waiter never sees the end without its code.
    std::atomic<int> finalResult{-1};
    FILE* bundle = nullptr;
    uint64_t bundleBytes = 0;
    bool bundleTooLarge = false;
};
