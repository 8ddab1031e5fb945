// A reader and a T=1 card for the transmit tests, in place of the emulated ones: the reader
// answers PC_to_RDR_XfrBlock from a function, carries T=1 blocks to the card in the
// block-exchange escape (the reader's own byte 00, then the card's block), and lets a test
// replace any one of its block-exchange answers (a lost block, an error, an oversized reply).
// It records every command with the reply time-out the driver gave it.
//
// The card keeps to ISO/IEC 7816-3 at block level: I-blocks in both directions with chaining
// (its own blocks no longer than the IFSD it was told, 32 until then), R-blocks answered by
// retransmission or the next block of a chain, and the S-block requests answered; it can ask
// for a waiting time extension before an answer. EDC is LRC.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "emu/ccid/ccid.h"
#include "emu/reader/register_interface.h"
#include "nt/port_bus.h"
#include "records/reader_extension.h"

namespace vktest {

using Bytes = std::vector<std::uint8_t>;

// A T=1 block with its LRC.
Bytes t1Block(std::uint8_t nad, std::uint8_t pcb, const Bytes& inf = {});

class T1TestCard {
public:
    // The response to a whole command APDU.
    std::function<Bytes(const Bytes& apdu)> application = [](const Bytes&) { return Bytes{0x90, 0x00}; };
    // The multiplier of an S(WTX request) the card sends before its next answer; 0 for none.
    std::uint8_t wtxBeforeAnswer = 0;

    std::vector<Bytes> apdus;  // the commands received whole

    // The card's answer to one block from the reader.
    Bytes receive(const Bytes& block);

private:
    Bytes send(const Bytes& block);
    Bytes nextChunk();
    Bytes rBlock(std::uint8_t error = 0) const;

    std::uint8_t ifsd_ = 32;
    std::uint8_t expected_ = 0;  // N(S) of the reader's next I-block
    std::uint8_t ns_ = 0;        // N(S) of the card's next I-block
    Bytes command_;
    Bytes response_;
    std::size_t sent_ = 0;  // bytes of response_ sent
    Bytes last_;
};

// The reader's answer to one command: its data, or a failure with that bError and bmICCStatus.
struct ReaderAnswer {
    Bytes data;
    bool failed = false;
    std::uint8_t error = 0;
    emu::ccid::IccStatus icc = emu::ccid::IccStatus::Active;
    std::uint32_t timeExtensions = 0;

    static ReaderAnswer failure(std::uint8_t error, emu::ccid::IccStatus icc = emu::ccid::IccStatus::Active) {
        ReaderAnswer answer;
        answer.failed = true;
        answer.error = error;
        answer.icc = icc;
        return answer;
    }
};

class BlockReader final : public emu::CommandProcessor {
public:
    explicit BlockReader(const READER_EXTENSION& reader) : reader_(reader) {}

    struct Command {
        Bytes bytes;
        ULONG replyTimeout;  // seconds, as the driver set them for this exchange
    };

    T1TestCard card;
    std::function<ReaderAnswer(const Bytes& data)> transfer = [](const Bytes&) {
        return ReaderAnswer{Bytes{0x90, 0x00}};
    };
    // Called for each block exchange once the card has answered `block` with `cardBlock`; an
    // answer replaces the reader's. `n` counts the exchanges from 0, leaving out those of the
    // S(RESYNCH request) and S(IFS request) blocks the driver and the library send on their own
    // at a command's start (for them it is kAnnouncement), so that n = 0 is the first I-block.
    static constexpr std::size_t kAnnouncement = static_cast<std::size_t>(-1);
    std::function<std::optional<ReaderAnswer>(std::size_t n, const Bytes& block, const Bytes& cardBlock)>
        intercept;

    std::vector<Command> commands;

    // A new card, and nothing seen yet.
    void reset() {
        card = T1TestCard{};
        commands.clear();
        intercept = nullptr;
        blockExchanges_ = 0;
    }

    // The blocks the driver sent in block-exchange escapes, and the escapes of one code.
    std::vector<Bytes> blocks() const { return escapes(0x1A); }
    // The blocks `intercept` counts: without the S(RESYNCH request) and S(IFS request) blocks.
    std::vector<Bytes> exchangeBlocks() const;
    std::vector<Bytes> escapes(std::uint8_t code) const;
    // The data of every PC_to_RDR_XfrBlock.
    std::vector<Bytes> transfers() const;

    void execute(const emu::ReceivedCommand& command, emu::ReplyPlan& plan) override;

private:
    ReaderAnswer exchangeBlock(const Bytes& block);

    const READER_EXTENSION& reader_;
    std::size_t blockExchanges_ = 0;
};

// The reader on the port bus, at the registers the driver drives.
class BlockReaderDevice final : public host::PortDevice {
public:
    explicit BlockReaderDevice(const READER_EXTENSION& reader) : processor(reader), registers(processor) {}

    std::uint8_t readPort(std::uint32_t offset) override { return registers.read(offset); }
    void writePort(std::uint32_t offset, std::uint8_t value) override { registers.write(offset, value); }

    BlockReader processor;
    emu::RegisterInterface registers;
};

}  // namespace vktest
