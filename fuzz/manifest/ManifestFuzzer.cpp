// Feeds arbitrary bytes to the firmware updater as the bundle's "manifest.json":
// every malformed, mistyped or hostile manifest must end in an exception, never a
// crash, a read outside the unpack folder or a hang.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "Updater.h"

class UpdaterTestPeer {
public:
    static void parse(Updater& updater, const std::string& manifest) {
        updater.applications.reset();
        updater.__parseManifest(manifest);
    }
};

namespace {

struct Fixture {
    std::string dir;
    std::string manifest;
    std::unique_ptr<Updater> updater;

    Fixture() {
        char tmpl[] = "/tmp/manifest-fuzz.XXXXXX";
        dir = mkdtemp(tmpl);
        manifest = dir + "/manifest.json";
        // One application file, so hash checks reach the digest of a real file.
        std::ofstream(dir + "/app.bin") << "application";
        Updater::Locations locations;
        locations.bundleFile = dir + "/bundle.zip";
        locations.unpackDir = dir + "/unpack";
        locations.updatedFilesRecord = dir + "/updated_files";
        locations.installRoot = dir + "/root";
        locations.unzipProgram = "/usr/bin/unzip";
        UpdateRequest order;
        order.url = "http://127.0.0.1:1/updatebundle.zip";  // refused at once: not https
        updater = std::make_unique<Updater>(order, locations);
        int result = 0;
        for (int i = 0; i < 600; ++i) {
            try {
                if (updater->waitForStateChange(100, result) == Updater::FINISHED) break;
            } catch (...) {
                break;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    {
        std::ofstream out(fixture.manifest, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        UpdaterTestPeer::parse(*fixture.updater, fixture.manifest);
    } catch (const std::exception&) {
    }
    return 0;
}
