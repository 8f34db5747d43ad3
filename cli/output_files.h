// Outputs that appear whole or not at all. A file is written under a
// temporary name in its target folder, created exclusively, and renamed
// into place only when everything has been written; a folder of outputs is
// built the same way in a temporary folder beside it. Anything not committed
// is removed, also when the tool is interrupted. What a run killed outright
// leaves (".NAME.part-XXXXXX", which no live run holds locked) is removed
// by the next run that writes the same target.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace cli {

// Where an output goes, from what its name is when the tool starts.
enum class OutputKind {
    StandardOutput,  // "-"
    Direct,          // an existing named pipe, device or socket: written through, never replaced
    File,            // a regular file, or a name that does not exist yet (links followed)
};
OutputKind outputKind(const std::string& target);

// Throws Failure unless the output can take a file of the extension
// (".png", ".psd", ".psb"): standard output and direct outputs take any; a
// file name must end in it (in any case). `why`, when given, starts the
// message (what makes the output that kind of file).
void requireExtension(const std::string& target, const std::string& extension, const std::string& why = "");

class OutputFile {
public:
    // Prepares the output `target`:
    //  - "-": standard output (refused when it is a terminal);
    //  - an existing named pipe, device or socket: opened (a socket
    //    connected) and written through as the data are made;
    //  - a file: a temporary file beside it, created exclusively, renamed
    //    into place at commit. A symbolic link is followed: the temporary
    //    file goes beside the file it leads to, which it replaces, and the
    //    link stays.
    // Throws Failure when the output cannot be made.
    explicit OutputFile(std::string target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& target() const { return target_; }
    bool direct() const { return kind_ != OutputKind::File; }

    // An open stream for writers that stream into the output.
    std::FILE* stream();
    // A path for writers that open their output by name: the temporary
    // file (the stream is closed first), or for a direct output a spool file
    // in the temporary folder whose bytes commit() passes on.
    std::string namedPath();

    // Completes the output: a file is flushed, synced and renamed into
    // place; a direct output flushed. Throws Failure.
    void commit();

private:
    void spoolThrough();
    // Creates the temporary file `folder`/`prefix`XXXXXX exclusively, where
    // an interrupt removes it (temporary_, slot_): its descriptor. Throws
    // Failure.
    int createTemporary(const std::string& folder, const std::string& prefix);

    std::string target_;
    OutputKind kind_ = OutputKind::File;
    std::string final_;      // the file a link leads to, which the temporary file replaces
    std::string temporary_;  // the temporary (or spool) file, when there is one
    std::FILE* stream_ = nullptr;
    int lock_ = -1;  // holds the temporary file's lock while the object lives
    int slot_ = -1;
    bool committed_ = false;
};

class OutputFolder {
public:
    // Prepares a temporary folder beside `target`, or inside it when it is
    // an existing folder. Throws Failure.
    explicit OutputFolder(std::string target);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    const std::string& target() const { return target_; }
    // Path of a file inside the temporary folder.
    std::string stagingPath(const std::string& name) const { return staging_ + "/" + name; }
    // A file that will be part of the output; returns its staging path.
    // Safe to call from several threads.
    std::string add(const std::string& name);
    // A folder that will be part of the output, for files added as
    // "name/file". Throws Failure.
    void addFolder(const std::string& name);

    // Moves the folder into place: renamed as a whole when the target did
    // not exist, else file by file into the folder it resolves to, each
    // replacing the file of the same name. Files of the target the tool did
    // not write stay.
    void commit();

private:
    std::string target_;
    std::string existing_;  // the resolved path of a target that already was a folder
    std::string staging_;
    std::mutex mutex_;  // guards names_, fileSlots_, folders_ and folderSlots_
    std::vector<std::string> names_;
    std::vector<int> fileSlots_;
    std::vector<std::string> folders_;
    std::vector<int> folderSlots_;
    int lock_ = -1;  // holds the staging folder's lock while the object lives
    int slot_ = -1;
    bool committed_ = false;
};

// Removes uncommitted outputs when the tool is stopped by SIGINT, SIGTERM,
// SIGHUP or SIGQUIT, then ends with the signal; and ignores SIGXFSZ, so that
// a write beyond the file-size limit fails with EFBIG like any other.
void installInterruptCleanup();

// Throws Failure when `output` names the same file as one of `inputs` (the
// same device and inode, links and ".." resolved), which writing it would
// destroy. An output that does not exist yet is no input; "-" is standard
// output (when it is a file) or standard input.
void refuseOutputOntoInput(const std::string& output, const std::vector<std::string>& inputs);

// The same for the outputs of a batch of any size: the inputs are looked
// up once, when the first output that exists already is checked, and each
// output then costs one lookup. Safe to use from several threads.
class InputIdentities {
public:
    explicit InputIdentities(const std::vector<std::string>& inputs) : inputs_(inputs) {}
    void refuseOutput(const std::string& output);

private:
    struct Identity {
        dev_t device;
        ino_t inode;
        bool operator==(const Identity& other) const { return device == other.device && inode == other.inode; }
    };
    struct IdentityHash {
        size_t operator()(const Identity& id) const { return std::hash<ino_t>()(id.inode) * 31 + id.device; }
    };
    const std::vector<std::string>& inputs_;
    std::once_flag looked_;
    std::unordered_map<Identity, size_t, IdentityHash> files_;  // the index of the input that is the file
};

// The folder part of a path ("." when there is none).
std::string folderOf(const std::string& path);

// The file name of a path, without its folder.
std::string baseName(const std::string& path);

// The file name of a path without its folder and its extension ("poster"
// for "samples/poster.psd"; a leading dot is part of the name).
std::string fileStem(const std::string& path);

}  // namespace cli
