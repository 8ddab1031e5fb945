// The reader's firmware: it runs each CCID command the register interface hands it against the
// slot and plans the reply. After an answer to reset the parameters in force follow the ATR
// (protocol, guard time, waiting integers, IFSC, EDC, clock stop), as the reader's descriptor
// promises. PC_to_RDR_SetParameters negotiates a new speed with the card by a
// PPS exchange, except for the default speed or the one the card already runs at; a card that
// does not echo the request makes the command fail with ICC_MUTE, the parameters unchanged. Every command's
// header is checked first, in field order, and the first bad field fails the command with its offset in
// bError; a command with a good header goes to the handler of its message type, which checks the command's
// own fields before it looks at the slot. PC_to_RDR_Escape carries the reader's own sub-commands, each with
// its handler too; the T=1 block carrier hands blocks to the card's T=1 layer. What the firmware does not
// implement it answers "command not supported". PC_to_RDR_XfrBlock carries a short APDU the reader runs with
// the card itself, in T=0 or T=1 as the parameters in force say. Each reply waits for the time the command's
// card traffic takes on the I/O line and for the card's processing (wire_time.h), unless the configuration
// turns that off.
//
// Beside the commands it offers what tests and tools need: the reader's configuration (what
// the reader-information escape reports, and how long some replies are), the state the
// commands leave behind, and faults built into the replies. All of it is safe to call from any
// thread while the host drives the registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emu/ccid/ccid.h"
#include "emu/reader/command_processor.h"
#include "emu/reader/i2c_bus.h"
#include "emu/reader/parameters.h"
#include "emu/reader/register_interface.h"
#include "emu/reader/reply_faults.h"
#include "emu/reader/serial_bus.h"
#include "emu/reader/slot.h"
#include "emu/reader/sync_contacts.h"
#include "emu/reader/t1_exchange.h"
#include "emu/reader/wire_time.h"

namespace emu {

// The most data a reply carries: the longest message less its header. A card answer longer
// than that fails with XFR_OVERRUN.
inline constexpr std::size_t kMaxReplyData = kDefaultMaxMessageLength - ccid::kHeaderSize;

// Capability flags in byte 6 of the reader information.
inline constexpr std::uint8_t kCapVariantA = 0x01;
inline constexpr std::uint8_t kCapSpi = 0x04;
inline constexpr std::uint8_t kCapEject = 0x08;
inline constexpr std::uint8_t kCapReducedClock = 0x10;  // a fixed 3.692 MHz card clock

// Card clock codes of the clock-change escape: code n runs the card at 48 MHz / (48 - n).
inline constexpr std::uint8_t kMinClockCode = 32;
inline constexpr std::uint8_t kMaxClockCode = 42;
inline constexpr std::uint8_t kDefaultClockCode = 38;  // 4.8 MHz
inline constexpr std::uint32_t kReducedClockKhz = 3692;

// What the reader says about itself. Minor versions are two BCD digits.
struct ReaderConfig {
    std::uint8_t libraryMajor = 1;
    std::uint8_t libraryMinor = 0x03;
    std::uint8_t firmwareMajor = 2;
    std::uint8_t firmwareMinor = 0x02;
    std::uint8_t firmwareBuild = 7;
    std::uint8_t capabilities = 0;
    // Reply payload lengths: shorter cuts the payload, longer pads it with zeros (up to
    // kMaxReplyData).
    std::size_t readerInformationLength = 7;
    std::size_t cardClockLength = 5;
    // The reader-information payload exactly as given (up to kMaxReplyData), in place of the
    // one the fields above build; the reader itself still behaves as `capabilities` says.
    std::optional<std::vector<std::uint8_t>> readerInformation;
    // Each reply waits for the time its card traffic takes on the I/O line (wire_time.h) and
    // the card's processing; off, the reader answers as soon as the card does.
    bool wireTime = true;
};

// What the commands have left set. The reader's own settings (active mode, clock, guard time,
// waiting time multiplier) keep their values over a card's power cycles; the speed and the
// protocol parameters start again from what the ATR gives at each power-on.
struct ReaderState {
    std::uint8_t activeMode = 0;
    std::uint8_t clockCode = kDefaultClockCode;
    std::uint32_t clockKhz = 0;  // what clockCode means, or kReducedClockKhz on that variant
    // The speed the reader times the card's bits at, as TA1: the ATR's (0x11 but for a card in
    // specific mode), then what PC_to_RDR_SetParameters set up, or the ETU escape's byte. The
    // ETU escape retimes the reader alone: neither the card nor the parameter block hear of it.
    std::uint8_t fiDi = kDefaultFiDi;
    std::uint16_t guardTime = 0;  // the guard-time escape's value
    std::uint8_t wtxMultiplier = 1;
    std::uint8_t clockStatus = ccid::kClockRunning;  // bClockStatus as a slot status reports it
    // What PC_to_RDR_GetParameters answers: bmFindexDindex, guard time and waiting integers of
    // the block in force are parameters.fiDi(), guardTime() and waitingIntegers().
    ProtocolParameters parameters;
    // Where the reader's own T=1 with the card stands (short-APDU mode).
    T1Session t1;
    // The wire time and card processing the replies have waited for, summed since the
    // reader's power-on.
    host::Nanos wireTimeTotal = 0;
    Slot::State slot;
};

class Firmware final : public CommandProcessor {
public:
    // The reader has one slot, number 0.
    static constexpr std::uint8_t kSlotCount = 1;

    using Config = ReaderConfig;
    using State = ReaderState;

    explicit Firmware(Slot& slot, Config config = {}) : slot_(slot), config_(config) {}

    void execute(const ReceivedCommand& command, ReplyPlan& plan) override;

    Config config() const;
    void setConfig(const Config& config);
    State state() const;
    // The reader's power-on state: default settings and parameters, no reply faults. The
    // configuration stays.
    void reset();

    // Everything the commands can change, the devices on the reader's own I2C bus included:
    // a firmware put back to a snapshot answers the next commands as it did when the snapshot
    // was taken. The configuration and the reply faults are not part of it.
    struct Snapshot;
    Snapshot snapshot() const;
    // Restores `snapshot` and clears the reply faults.
    void restore(const Snapshot& snapshot);

    // Reply faults (see reply_faults.h) for the next `replies` replies after the next `after`.
    void injectReplyFault(const ReplyFault& fault, std::uint32_t replies = 1, std::uint32_t after = 0) {
        faults_.inject(fault, replies, after);
    }
    void clearReplyFaults() { faults_.clear(); }

    // Rewrites the reply of every escape command the firmware runs: it gets the escape's
    // payload and the reply message (header and data) and may change either part; the reply's
    // dwLength is then made to count the data it holds. For fuzzing and tests of a host facing
    // a reader whose escape answers make no sense. Called with the firmware's lock held; it
    // must not call into the reader. An empty function removes it; a reset keeps it.
    using EscapeReplyFilter =
        std::function<void(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& reply)>;
    void setEscapeReplyFilter(EscapeReplyFilter filter);

    // The reader's own I2C bus and the devices on it; they keep their contents over a reset.
    ReaderI2cBus& i2cBus() { return i2cBus_; }

    static ccid::IccStatus iccStatusOf(const Slot::State& slot);
    // Card clock of a clock code, truncated to kHz.
    static std::uint32_t clockKhzOf(std::uint8_t clockCode);

private:
    // What a handler works with: the command, its header and data, and the plan to fill.
    struct Request {
        const ccid::Header& header;
        std::span<const std::uint8_t> data;
        ReplyPlan& plan;
    };
    using Handler = void (Firmware::*)(Request&);
    struct HandlerEntry {
        std::uint8_t type;
        Handler handler;
        bool takesData;  // a command without data fails on a dwLength other than 0
    };
    struct EscapeEntry {
        std::uint8_t code;
        Handler handler;
        std::size_t payloadLength;  // code byte included; 0 when the handler checks it
    };
    static const HandlerEntry kHandlers[];
    static const EscapeEntry kEscapes[];
    static const HandlerEntry* handlerFor(std::uint8_t type);
    static const EscapeEntry* escapeFor(std::uint8_t code);

    void run(const ReceivedCommand& command, const ccid::Header& header, ReplyPlan& plan);

    void onPowerOn(Request& request);
    void onPowerOff(Request& request);
    void onGetSlotStatus(Request& request);
    void onXfrBlock(Request& request);
    // A short APDU run in T=0 by the reader itself (t0_exchange.h).
    void exchangeT0(Request& request, Card& card);
    // The same in T=1, block by block (t1_exchange.h).
    void exchangeT1(Request& request, Card& card);
    void onGetParameters(Request& request);
    void onSetParameters(Request& request);
    void onEscape(Request& request);
    void onIccClock(Request& request);
    void onMechanical(Request& request);
    void onNotSupported(Request& request);

    // Escape sub-commands (firmware_escapes.cpp); request.data is the whole payload.
    void onReaderInformation(Request& request);
    void onSetActiveMode(Request& request);
    void onCardClock(Request& request);
    void onSetEtu(Request& request);
    void onClockChange(Request& request);
    void onGuardTime(Request& request);
    void onRawTransfer(Request& request);
    void onSetWtx(Request& request);
    void onT1Block(Request& request);

    // Memory-card escapes: the contact-level ones of two- and three-wire cards
    // (firmware_sync.cpp) and those of I2C and SPI cards (firmware_i2c_spi.cpp).
    void onTransparentIo(Request& request);
    void onSyncReset(Request& request);
    void onSyncRead(Request& request);
    void onWriteBit(Request& request);
    void onSyncBlockWrite(Request& request);
    void onContactsC4C8(Request& request);
    void onRegisterRead(Request& request);
    void onI2cPowerUp(Request& request);
    void onI2cBlock(Request& request);
    void onSpiPowerUp(Request& request);
    void onSpiTransfer(Request& request);
    // A transaction on the reader's own I2C bus (firmware_i2c_bus.cpp).
    void onI2cBus(Request& request);

    // The ISO/IEC 7816-3 PPS exchange for that protocol and speed: true when the card echoes it.
    static bool negotiateSpeed(Card& card, std::uint8_t protocol, std::uint8_t fiDi);
    // The card in the slot if it is powered; otherwise fails the request with ICC_MUTE and
    // returns nullptr.
    std::shared_ptr<Card> poweredCard(Request& request);
    std::uint8_t clockStatus(const Slot::State& slot) const;
    std::uint32_t clockKhz() const;
    ClockPeriod clockPeriod() const;
    // The line as a command of that type finds it: the answer to reset and a PPS exchange run
    // at the default speed, everything else at the speed in force.
    LineSpeed lineSpeedFor(std::uint8_t commandType) const;
    // The card's traffic since `speed` was taken, as time on the reply's latency.
    void addWireTime(const LineSpeed& speed, ReplyPlan& plan);

    // Replies of the command's reply type, bmICCStatus as the slot stands when they are built.
    // Byte 9 of a slot status reply is always the clock status.
    void succeed(Request& request, std::span<const std::uint8_t> data = {}, std::uint8_t specific = 0);
    void fail(Request& request, std::uint8_t error);
    void fail(ReplyPlan& plan, const ccid::Header& command, std::uint8_t error);
    void fail(ReplyPlan& plan, const ccid::Header& command, ccid::IccStatus icc, std::uint8_t error);
    void reply(ReplyPlan& plan, const ccid::Header& command, std::uint8_t status, std::uint8_t error,
               std::uint8_t specific, std::span<const std::uint8_t> data);
    // The header of a message shorter than one: whatever of its type, bSlot and bSeq arrived.
    static ccid::Header partialHeader(std::span<const std::uint8_t> bytes);

    void filterEscapeReply(std::span<const std::uint8_t> payload, ReplyPlan& plan);

    Slot& slot_;
    ReplyFaults faults_;
    EscapeReplyFilter escapeFilter_;

    // Held for the whole of a command, so that readers of the state see it between commands.
    mutable std::mutex mutex_;
    Config config_;
    State state_;        // slot, clockKhz and clockStatus are filled in when read
    SyncContacts sync_;  // the contact-control register and the lines it drives
    SerialBus serial_;   // the I2C and SPI memory-card interfaces
    ReaderI2cBus i2cBus_;
};

struct Firmware::Snapshot {
    State state;
    SyncContacts sync;
    SerialBus serial;
    ReaderI2cBus i2cBus;
};

}  // namespace emu
