// A capture file in the classic pcap format with nanosecond time stamps, written as it goes:
// each record reaches the file in one write of its own, so a run that ends abruptly still
// leaves every record before that point whole and the file readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace capture {

// The nanosecond variant's magic; readers take the byte order of the file from it.
inline constexpr std::uint32_t kPcapMagicNanos = 0xA1B23C4D;
inline constexpr std::size_t kPcapFileHeaderSize = 24;
inline constexpr std::size_t kPcapRecordHeaderSize = 16;

// The file header: magic, version 2.4, zone and accuracy 0, snap length, link type; little-endian.
std::vector<std::uint8_t> pcapFileHeader(std::uint32_t linkType, std::uint32_t snapLength);
// One record: its header (seconds, nanoseconds, captured and original length) and the packet,
// cut at the snap length. Times before the epoch count as the epoch.
std::vector<std::uint8_t> pcapRecord(std::int64_t nanos, std::span<const std::uint8_t> packet,
                                     std::uint32_t snapLength);

// How a capture file comes to be. A user's own run empties the file it names; a program that
// writes where others may have put something (a daemon as root, in a shared directory) takes
// only a path that is free or holds a plain file of its own: a symbolic link (dangling or
// not), anything but a regular file, a file of another user or one with other names (hard
// links) is refused and left as it is. Its own earlier capture is emptied, so a restarted
// daemon captures again; the file is its owner's alone (mode 0600).
enum class Creation { CreateOrEmpty, PrivateFile };

class PcapFile {
public:
    // Creates `path` as `creation` says and writes the file header. Null, with `error` saying
    // why, when that fails; a file whose header could not be written is removed, not left
    // behind.
    static std::unique_ptr<PcapFile> open(const std::string& path, std::uint32_t linkType, std::uint32_t snapLength,
                                          std::string* error, Creation creation = Creation::CreateOrEmpty);
    ~PcapFile();
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    // False once a write has failed: the file then takes nothing more, and error() says why.
    bool write(std::int64_t nanos, std::span<const std::uint8_t> packet);
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    PcapFile(int fd, std::string path, std::uint32_t snapLength);
    bool writeAll(const std::vector<std::uint8_t>& bytes);

    int fd_;
    std::string path_;
    std::uint32_t snapLength_;
    std::string error_;
};

}  // namespace capture
