// Operating-system services for the loader's staging: is a file on a fixed
// local disk, and a private temporary file.
//
// "Fixed" means the file's bytes come from a non-removable block device of
// this machine, or from memory (tmpfs, overlay layers of a container, ...),
// so that the many small seeks of a decoder are cheap and the file cannot
// vanish with a medium. Network file systems, FUSE mounts (whatever they are
// backed by), shares of a virtual machine's host (9p, virtiofs), optical
// media and removable devices are not fixed; neither is a file system this
// code does not know, nor a path it cannot examine.
//
// The answer comes from two sources: statfs's file-system magic, which needs
// nothing but the file itself, and the file's mount in /proc/self/mountinfo
// (found by st_dev, else by the longest mount point above the file), which
// names the file system and its device; sysfs then tells whether that device
// (or, for a partition, its disk; for a device-mapper or md device, any
// device below it) is removable or optical.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "toolkit/kernel_internal.h"

namespace {

std::atomic<bool> forceNotFixed{false};

enum class Verdict { fixed, notFixed, unknown };

// File-system classes by name, as /proc/self/mountinfo spells them.
constexpr std::string_view networkOrSharedTypes[] = {
    "nfs",   "nfs4",   "cifs",     "smb3", "smbfs", "smb2",      "9p",     "afs",  "ceph",
    "coda",  "ncpfs",  "glusterfs", "lustre", "gfs2", "ocfs2", "virtiofs", "sshfs", "davfs",
    "orangefs", "pvfs2", "beegfs", "gpfs", "fuse", "fuseblk", "fusectl",
};
constexpr std::string_view opticalTypes[] = {"iso9660", "udf"};
// Local, memory-backed or layered: nothing to stage.
constexpr std::string_view memoryTypes[] = {
    "tmpfs", "ramfs", "overlay", "overlayfs", "aufs", "squashfs", "erofs", "devtmpfs", "proc", "sysfs",
};
// File systems that live on a local block device; the device decides.
constexpr std::string_view diskTypes[] = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs", "nilfs2", "bcachefs", "zfs",
    "vfat", "msdos", "exfat", "ntfs", "ntfs3", "hfs", "hfsplus", "ufs", "minix",
};

template <size_t N>
bool among(std::string_view type, const std::string_view (&list)[N])
{
    for (std::string_view entry : list)
        if (entry == type)
            return true;
    return false;
}

// statfs magic numbers (linux/magic.h and the file systems' own headers).
Verdict verdictFromMagic(long magic)
{
    switch (static_cast<unsigned long>(magic) & 0xFFFFFFFFul) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9p
    case 0x5346414F:  // AFS (kAFS)
    case 0x6B414653:  // AFS
    case 0x00C36400:  // Ceph
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x65735546:  // FUSE, every fuse.* mount and virtiofs
    case 0x0BD00BD0:  // Lustre
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x47504653:  // GPFS
        return Verdict::notFixed;
    case 0x9660:      // ISO 9660
    case 0x15013346:  // UDF
        return Verdict::notFixed;
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlay
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
    case 0x9FA0:      // proc
    case 0x62656572:  // sysfs
        return Verdict::fixed;
    default:
        return Verdict::unknown;  // a disk file system, or one we do not know
    }
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

struct Mount {
    unsigned major = 0, minor = 0;
    std::string mountPoint;
    std::string type;
    std::string source;
};

// One line of /proc/self/mountinfo:
//   id parent major:minor root mountpoint options [optional fields...] - type source superoptions
bool parseMountLine(const std::string& line, Mount* mount)
{
    std::string_view rest(line);
    auto next = [&rest]() -> std::string_view {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const size_t end = rest.find(' ');
        std::string_view field = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        return field;
    };
    next();  // mount id
    next();  // parent id
    const std::string_view device = next();
    next();  // root within the file system
    const std::string_view mountPoint = next();
    next();  // mount options
    std::string_view field;
    do {
        field = next();
    } while (!field.empty() && field != "-");
    if (field != "-")
        return false;
    const std::string_view type = next();
    const std::string_view source = next();
    if (type.empty())
        return false;
    unsigned major = 0, minor = 0;
    const std::string deviceText(device);
    if (std::sscanf(deviceText.c_str(), "%u:%u", &major, &minor) != 2)
        return false;
    mount->major = major;
    mount->minor = minor;
    mount->mountPoint = unescape(mountPoint);
    mount->type = std::string(type);
    mount->source = unescape(source);
    return true;
}

bool isUnder(const std::string& path, const std::string& mountPoint)
{
    if (mountPoint == "/")
        return !path.empty() && path.front() == '/';
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The mount that holds the file: among the mounts of its device the one with
// the longest mount point above the file (bind mounts list a device more than
// once); when no mount carries its st_dev (btrfs subvolumes have anonymous
// devices), the longest mount point above the file. The last of equally long
// matches wins: it is the one mounted on top.
bool findMount(const std::string& canonicalPath, dev_t device, Mount* found)
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in)
        return false;
    Mount byDevice, byPath, byDeviceAnywhere;
    bool haveDevice = false, havePath = false, haveDeviceAnywhere = false;
    std::string line;
    while (std::getline(in, line)) {
        Mount mount;
        if (!parseMountLine(line, &mount))
            continue;
        const bool sameDevice = mount.major == major(device) && mount.minor == minor(device);
        const bool above = isUnder(canonicalPath, mount.mountPoint);
        if (sameDevice && !haveDeviceAnywhere) {
            byDeviceAnywhere = mount;
            haveDeviceAnywhere = true;
        }
        if (sameDevice && above && (!haveDevice || mount.mountPoint.size() >= byDevice.mountPoint.size())) {
            byDevice = mount;
            haveDevice = true;
        }
        if (above && (!havePath || mount.mountPoint.size() >= byPath.mountPoint.size())) {
            byPath = mount;
            havePath = true;
        }
    }
    if (haveDevice)
        *found = byDevice;
    else if (haveDeviceAnywhere)
        *found = byDeviceAnywhere;
    else if (havePath)
        *found = byPath;
    else
        return false;
    return true;
}

bool readSmallFile(const std::string& path, std::string* text)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, *text);
    return true;
}

bool pathExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The device's kernel name ("sda1", "sr0", "dm-0") from its uevent.
std::string deviceName(const std::string& sysDir)
{
    std::ifstream in(sysDir + "/uevent");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 8, "DEVNAME=") == 0)
            return line.substr(8);
    return {};
}

// Whether a block device (given by its sysfs directory) is removable or an
// optical drive, looking through partitions to their disk and through
// device-mapper and md devices to the devices below them.
bool removableOrOptical(const std::string& sysDir, int depth)
{
    if (depth > 8)
        return false;
    const std::string name = deviceName(sysDir);
    if (name.compare(0, 2, "sr") == 0 || name.compare(0, 5, "cdrom") == 0)
        return true;
    std::string text;
    if (readSmallFile(sysDir + "/removable", &text) && text == "1")
        return true;
    if (pathExists(sysDir + "/partition")) {
        // A partition's directory sits inside its disk's.
        if (readSmallFile(sysDir + "/../removable", &text) && text == "1")
            return true;
        const std::string diskName = deviceName(sysDir + "/..");
        if (diskName.compare(0, 2, "sr") == 0)
            return true;
    }
    if (DIR* slaves = ::opendir((sysDir + "/slaves").c_str())) {
        bool any = false;
        while (const dirent* entry = ::readdir(slaves)) {
            if (entry->d_name[0] == '.')
                continue;
            if (removableOrOptical(sysDir + "/slaves/" + entry->d_name, depth + 1)) {
                any = true;
                break;
            }
        }
        ::closedir(slaves);
        if (any)
            return true;
    }
    return false;
}

// The block device behind a mount: its st_dev when that is a real device
// number, else the device node named as the mount's source.
bool blockDeviceOf(dev_t fileDevice, const Mount* mount, dev_t* device)
{
    if (major(fileDevice) != 0) {
        *device = fileDevice;
        return true;
    }
    if (mount && mount->major != 0) {
        *device = makedev(mount->major, mount->minor);
        return true;
    }
    struct stat node;
    if (mount && !mount->source.empty() && mount->source.front() == '/' &&
        ::stat(mount->source.c_str(), &node) == 0 && S_ISBLK(node.st_mode)) {
        *device = node.st_rdev;
        return true;
    }
    return false;
}

Verdict verdictFromType(const std::string& type)
{
    if (type.compare(0, 5, "fuse.") == 0 || among(type, networkOrSharedTypes) || among(type, opticalTypes))
        return Verdict::notFixed;
    if (among(type, memoryTypes))
        return Verdict::fixed;
    return Verdict::unknown;
}

bool fixedDisk(const char* path)
{
    struct stat info;
    if (!path || ::stat(path, &info) != 0)
        return false;

    struct statfs fs;
    Verdict byMagic = Verdict::unknown;
    if (::statfs(path, &fs) == 0)
        byMagic = verdictFromMagic(static_cast<long>(fs.f_type));
    if (byMagic == Verdict::notFixed)
        return false;

    std::string canonical;
    if (char* resolved = ::realpath(path, nullptr)) {
        canonical = resolved;
        ::free(resolved);
    }
    Mount mount;
    const bool haveMount = findMount(canonical, info.st_dev, &mount);
    if (haveMount) {
        const Verdict byType = verdictFromType(mount.type);
        if (byType != Verdict::unknown)
            return byType == Verdict::fixed;
        if (!among(mount.type, diskTypes))
            return false;  // a file system we do not know
    } else if (byMagic == Verdict::fixed) {
        return true;
    }

    // A disk file system, or no mount table to tell: the device decides.
    dev_t device = 0;
    if (!blockDeviceOf(info.st_dev, haveMount ? &mount : nullptr, &device))
        return haveMount;  // a known disk file system without a device node (zfs, multi-device btrfs)
    const std::string sysDir =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    if (!pathExists(sysDir))
        return haveMount;  // no sysfs to ask; the file system says local disk
    return !removableOrOptical(sysDir, 0);
}

// $TMPDIR when it names a directory we may create files in, else /tmp.
std::string temporaryDirectory()
{
    std::string directory = "/tmp";
    if (const char* fromEnvironment = ::secure_getenv("TMPDIR")) {
        struct stat info;
        if (fromEnvironment[0] != '\0' && ::stat(fromEnvironment, &info) == 0 && S_ISDIR(info.st_mode) &&
            ::access(fromEnvironment, W_OK | X_OK) == 0)
            directory = fromEnvironment;
    }
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory;
}

}  // namespace

extern "C" {

int32_t osIsOnFixedDisk(const char* path)
{
    if (forceNotFixed.load(std::memory_order_relaxed))
        return 0;
    // An in-memory file is as local as a file can be: nothing to stage.
    if (krn::isMemoryFile(path))
        return 1;
    return fixedDisk(path) ? 1 : 0;
}

void osForceNotFixedDisk(int32_t force)
{
    forceNotFixed.store(force != 0, std::memory_order_relaxed);
}

int32_t osCreateTempFile(const char* prefix, char* path, size_t capacity)
{
    if (!path || capacity == 0)
        return FLT_ERR_FILE_NAME_TOO_LONG;
    path[0] = '\0';
    if (!prefix)
        prefix = "";
    if (std::strchr(prefix, '/'))
        return FLT_ERR_CREATE;  // the name stays inside the temporary directory
    const std::string directory = temporaryDirectory();
    std::string name = directory + (directory == "/" ? "" : "/") + prefix + "XXXXXX";
    if (name.size() + 1 > capacity)
        return FLT_ERR_FILE_NAME_TOO_LONG;  // checked before anything is created
    // mkostemp creates the file with O_CREAT | O_EXCL and mode 0600, under a
    // name it picks and retries until no other file has it.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return FLT_ERR_CREATE;
    ::close(fd);
    std::memcpy(path, name.c_str(), name.size() + 1);
    return FLT_SUCCESS;
}

int32_t osRemoveFile(const char* path)
{
    if (!path || path[0] == '\0')
        return FLT_ERR_OPEN;
    return ::unlink(path) == 0 ? FLT_SUCCESS : FLT_ERR_OPEN;
}

}  // extern "C"
