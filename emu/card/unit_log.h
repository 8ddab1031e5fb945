// A bounded log of the units a card exchanged (T=0 characters, T=1 blocks): the latest
// `capacity` entries, oldest first. It is a ring whose entries keep their byte vectors, so
// that logging a unit once the ring is full costs a copy into memory it already has, where
// dropping the oldest entry of a plain vector moves every other one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emu {

struct UnitLogEntry {
    bool fromReader = false;
    std::vector<std::uint8_t> bytes;
    bool operator==(const UnitLogEntry&) const = default;
};

class UnitLog {
public:
    explicit UnitLog(std::size_t capacity) : capacity_(capacity) {}

    void add(bool fromReader, std::span<const std::uint8_t> bytes) {
        if (capacity_ == 0) return;
        if (ring_.size() < capacity_) {
            ring_.push_back({fromReader, {bytes.begin(), bytes.end()}});
            return;
        }
        UnitLogEntry& oldest = ring_[next_];
        oldest.fromReader = fromReader;
        oldest.bytes.assign(bytes.begin(), bytes.end());
        next_ = (next_ + 1) % capacity_;
    }

    std::vector<UnitLogEntry> entries() const {
        std::vector<UnitLogEntry> out;
        out.reserve(ring_.size());
        // Until the ring is full next_ is 0; then the oldest entry sits where the next goes.
        for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(next_ + i) % ring_.size()]);
        return out;
    }

    void clear() {
        ring_.clear();
        next_ = 0;
    }

private:
    std::size_t capacity_;
    std::vector<UnitLogEntry> ring_;
    std::size_t next_ = 0;
};

}  // namespace emu
