// Zip archives of firmware bundles: a check of every entry before anything is unpacked,
// and the unpacking itself through the system's unzip.
#pragma once

#include <string>

class BundleArchive {
public:
    // Reads the archive's central directory and local headers without unpacking.
    // Returns an empty text when every entry would land inside the folder it is
    // unpacked into, otherwise why the archive is refused: an absolute name, a ".."
    // component, a back-slash or NUL in a name, a symbolic link, a local header that
    // disagrees with the directory, or data hidden between the entries (a tool that
    // reads the local headers one after the other must see exactly the listed entries).
    static std::string findUnsafeEntry(const std::string& zipPath);

    // Runs `unzip` on zipPath into dir. The argument order is one that both Info-ZIP's
    // and BusyBox's unzip accept. Returns an empty text on success, else what failed.
    static std::string unpack(const std::string& unzipProgram, const std::string& zipPath,
                              const std::string& dir);
};
