#include "capture/pcap_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace capture {
namespace {

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::string describeErrno(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

}  // namespace

std::vector<std::uint8_t> pcapFileHeader(std::uint32_t linkType, std::uint32_t snapLength) {
    std::vector<std::uint8_t> out;
    out.reserve(kPcapFileHeaderSize);
    putLe32(out, kPcapMagicNanos);
    putLe16(out, 2);
    putLe16(out, 4);
    putLe32(out, 0);  // time zone: the times are the platform clock's, not local time
    putLe32(out, 0);
    putLe32(out, snapLength);
    putLe32(out, linkType);
    return out;
}

std::vector<std::uint8_t> pcapRecord(std::int64_t nanos, std::span<const std::uint8_t> packet,
                                     std::uint32_t snapLength) {
    constexpr std::int64_t kNanosPerSecond = 1000000000;
    nanos = std::max<std::int64_t>(nanos, 0);
    const auto kept = static_cast<std::uint32_t>(std::min<std::size_t>(packet.size(), snapLength));
    std::vector<std::uint8_t> out;
    out.reserve(kPcapRecordHeaderSize + kept);
    putLe32(out, static_cast<std::uint32_t>(nanos / kNanosPerSecond));
    putLe32(out, static_cast<std::uint32_t>(nanos % kNanosPerSecond));
    putLe32(out, kept);
    putLe32(out, static_cast<std::uint32_t>(std::min<std::size_t>(packet.size(), UINT32_MAX)));
    out.insert(out.end(), packet.begin(), packet.begin() + kept);
    return out;
}

namespace {

// Empty when the open file is a regular file of this process's user with no other name, now
// emptied and private; else why it is not taken (and it is left as it was).
std::string takePrivateFile(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (info.st_uid != ::geteuid()) return "a file of another user";
    if (info.st_nlink != 1) return "a file with other names (hard links)";
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) return std::strerror(errno);
    return {};
}

}  // namespace

std::unique_ptr<PcapFile> PcapFile::open(const std::string& path, std::uint32_t linkType, std::uint32_t snapLength,
                                         std::string* error, Creation creation) {
    const bool own = creation == Creation::PrivateFile;
    // O_NOFOLLOW refuses a symbolic link as the last component (and creates nothing through a
    // dangling one); O_NONBLOCK keeps a FIFO named here from blocking the open.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (own ? O_NOFOLLOW | O_NONBLOCK : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, own ? 0600 : 0644);
    if (fd < 0) {
        if (error) *error = describeErrno("cannot create", path);
        return nullptr;
    }
    if (own) {
        const std::string refusal = takePrivateFile(fd);
        if (!refusal.empty()) {
            ::close(fd);
            if (error) *error = "cannot create '" + path + "': " + refusal;
            return nullptr;
        }
    }
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    std::unique_ptr<PcapFile> file(new PcapFile(fd, path, snapLength));
    if (!file->writeAll(pcapFileHeader(linkType, snapLength))) {
        if (error) *error = file->error();
        file.reset();
        // Only a file of our own making goes: a device or a pipe named here is not ours.
        if (regular) ::unlink(path.c_str());
        return nullptr;
    }
    return file;
}

PcapFile::PcapFile(int fd, std::string path, std::uint32_t snapLength)
    : fd_(fd), path_(std::move(path)), snapLength_(snapLength) {}

PcapFile::~PcapFile() {
    ::close(fd_);
}

bool PcapFile::write(std::int64_t nanos, std::span<const std::uint8_t> packet) {
    if (failed()) return false;
    return writeAll(pcapRecord(nanos, packet, snapLength_));
}

bool PcapFile::writeAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            error_ = describeErrno("cannot write", path_);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace capture
