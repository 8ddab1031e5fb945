// What every synchronous memory card has in common as the slot sees it: a kind, and power that
// the reader switches and a removal cuts. Each kind (two- and three-wire cards, the type-2
// card, I2C and SPI EEPROMs) is its own class with the contact-level behaviour of its family;
// the reader's memory-card escapes reach the card through that class.
#pragma once

namespace emu {

enum class MemoryCardKind { TwoWire, ThreeWire, Type2, I2c, Spi };

class MemoryCard {
public:
    virtual ~MemoryCard() = default;
    virtual MemoryCardKind kind() const = 0;
    virtual bool powered() const = 0;
    // Power cut: the card forgets any operation in progress.
    virtual void deactivate() = 0;
};

}  // namespace emu
