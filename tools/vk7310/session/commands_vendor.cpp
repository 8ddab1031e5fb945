// The driver's vendor requests by name, and eject: each builds the request layout its code
// takes, sends it on the open reader and decodes the reply (versions, voltage, the TLV block,
// the clock state, bytes read, a raw CCID reply). `out=SIZE` sets the reply buffer where its
// size matters, so that a reply that does not fit can be seen refused.
#include <ntddk.h>
#include <smclib.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "emu/ccid/traffic.h"
#include "output/format.h"
#include "session/commands.h"
#include "session/session.h"
#include "vendor/vendor_ioctl.h"

namespace vk7310 {
namespace {

// Upper bound for `out=` in replySize. It also caps the byte count of sync-read and the default
// buffer of i2c-read, so raising it changes all three.
constexpr std::size_t kLargestReply = 65536;
// Room for any reply message the reader sends, with some to spare.
constexpr std::size_t kCcidReplyRoom = 512;

using Decoder = void (*)(Result&, const Bytes&);

// Appends v low byte first: 0x12345678 goes out as 78 56 34 12. The multi-byte fields of the I2C
// card and synchronous requests rely on this order.
void push32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The two arguments must be different objects, because growing a container while the loop walks it
// would invalidate the loop's iterators.
void append(Bytes& out, const Bytes& tail) {
    for (std::uint8_t b : tail) out.push_back(b);
}

// Accepts exactly four bytes, low byte first: 67 00 00 00 gives 103. A shorter or longer reply
// gives nullopt and is not cut or padded.
std::optional<std::uint32_t> le32(const Bytes& reply) {
    if (reply.size() != 4) return std::nullopt;
    // The top byte is widened to unsigned before its shift, since 0x80 or more moved up 24 places
    // does not fit a signed int. The other three bytes stay in int range.
    return static_cast<std::uint32_t>(reply[0] | reply[1] << 8 | reply[2] << 16 |
                                      static_cast<std::uint32_t>(reply[3]) << 24);
}

// A reply that is not the four bytes a decoder expects is shown as it came.
bool needUlong(Result& r, const Bytes& reply, std::uint32_t* value) {
    // The value is written only on success. On false the raw reply has already been reported, so a
    // decoder just returns and adds no fields of its own.
    const auto v = le32(reply);
    if (v) {
        *value = *v;
        return true;
    }
    r.fields["bytes"] = hex(reply);
    r.say("reply " + hex(reply) + " (not a 4-byte number)");
    return false;
}

// Versions travel as decimal numbers: 103 is 1.03.
void decodeVersion(Result& r, const Bytes& reply) {
    std::uint32_t v = 0;
    if (!needUlong(r, reply, &v)) return;
    char text[32];
    // The two-digit padding keeps the zero: 103 gives "1.03" and 110 gives "1.10". The longest
    // text, from 4294967295, is "42949672.95", well inside the buffer.
    std::snprintf(text, sizeof(text), "%u.%02u", v / 100, v % 100);
    r.fields["value"] = v;
    r.fields["version"] = text;
    r.say(std::string(text) + " (" + std::to_string(v) + ")");
}

void decodeNumber(Result& r, const Bytes& reply) {
    std::uint32_t v = 0;
    if (!needUlong(r, reply, &v)) return;
    r.fields["value"] = v;
    r.say(std::to_string(v) + " (" + hexNumber(v) + ")");
}

void decodeVoltage(Result& r, const Bytes& reply) {
    std::uint32_t v = 0;
    if (!needUlong(r, reply, &v)) return;
    // The codes are not consecutive: 3 and everything above 4 come out as "unknown". The number is
    // kept in the value field, so an unnamed code can still be read.
    const char* name = v == 0 ? "none" : v == 1 ? "5 V" : v == 2 ? "3 V" : v == 4 ? "1.8 V" : "unknown";
    r.fields["value"] = v;
    r.fields["voltage"] = name;
    r.say(std::string(name) + " (" + std::to_string(v) + ")");
}

// Unlike the number decoders this one takes the first byte of a reply of whatever length and
// prints the rest beside it. An empty reply leaves the result as it was.
void decodeType(Result& r, const Bytes& reply) {
    if (reply.empty()) return;
    r.fields["reader_type"] = reply[0];
    r.say("reader type " + std::to_string(reply[0]) + " (" + hex(reply) + ")");
}

// A tag without a name is no error: decodeTlv still lists it with its length and value. The
// strings are literals, so the returned pointer stays valid.
const char* tlvTagName(std::uint8_t tag) {
    switch (tag) {
        case 0xA0:
            return "interface version";
        case 0xB0:
            return "reader type";
        default:
            return "unknown tag";
    }
}

// Tag, length, value, for as long as the block holds whole ones; what is left over is named.
void decodeTlv(Result& r, const Bytes& reply) {
    Json tags = Json::array();
    std::size_t at = 0;
    // Two bytes must remain before the tag and length may be read. With A0 01 05 B0 02 11 the
    // first pass takes A0 with value 05 and moves on to offset 3.
    while (at + 2 <= reply.size()) {
        const std::uint8_t tag = reply[at];
        const std::size_t length = reply[at + 1];
        // A length that runs past the end stops the walk before the value is touched. In the same
        // example B0 claims two bytes at offset 3, 3 + 2 + 2 is more than 6, and B0 02 11 is left
        // over.
        if (at + 2 + length > reply.size()) break;
        const std::string value = hex(reply.data() + at + 2, length);
        tags.push_back(
            {{"tag", hex(&reply[at], 1)}, {"name", tlvTagName(tag)}, {"length", length}, {"value", value}});
        r.say("tag " + hex(&reply[at], 1) + " (" + tlvTagName(tag) + "), length " + std::to_string(length) +
              ": " + value);
        // The step is at least two bytes even for a zero length, so the loop ends for every input.
        at += 2 + length;
    }
    r.fields["tlv"] = tags;
    // Something is left when a single byte trails the last item or when an item claims more bytes
    // than the block has. A block of whole items ends with `at` equal to the size and gets no
    // tlv_rest field.
    if (at < reply.size()) {
        r.fields["tlv_rest"] = hex(reply.data() + at, reply.size() - at);
        r.say("left over, not a whole tag: " + hex(reply.data() + at, reply.size() - at));
    }
}

// FI in the high nibble, DI in the low one, as in TA1.
void decodeTa1(Result& r, const Bytes& reply) {
    std::uint32_t v = 0;
    if (!needUlong(r, reply, &v)) return;
    // Only the low byte is named as TA1, for example 94 for FI 9 and DI 4, while the value field
    // and the zero test below use the whole number.
    const std::uint8_t ta1 = static_cast<std::uint8_t>(v);
    r.fields["value"] = v;
    r.fields["ta1"] = hex(&ta1, 1);
    r.say("TA1 " + hex(&ta1, 1) + (v == 0 ? " (a memory card is powered, or no parameters set yet)" : ""));
}

void decodeHertz(Result& r, const Bytes& reply) {
    std::uint32_t v = 0;
    if (!needUlong(r, reply, &v)) return;
    r.fields["clock_hz"] = v;
    char text[48];
    // Dividing by 1e6 makes the quotient a double, which %.3f needs: 3580000 prints as "3580000 Hz
    // (3.580 MHz)". The largest 32-bit value takes 28 characters, so the buffer has room.
    std::snprintf(text, sizeof(text), "%u Hz (%.3f MHz)", v, v / 1e6);
    r.say(text);
}

// bClockStatus as the USB CCID class names it.
const char* clockStatusName(std::uint32_t status) {
    static const char* const names[] = {"Clock running", "Clock stopped in state L",
                                        "Clock stopped in state H", "Clock stopped in an unknown state"};
    // The comparison guards the index into the four names; 4 and above never reach the table.
    return status < 4 ? names[status] : "reserved";
}

void decodeClockState(Result& r, const Bytes& reply) {
    std::uint32_t v = 0;
    if (!needUlong(r, reply, &v)) return;
    r.fields["value"] = v;
    r.fields["clock_status"] = clockStatusName(v);
    r.say(std::string(clockStatusName(v)) + " (bClockStatus " + std::to_string(v) + ")");
}

// Any length is valid here, so both fields are set even for an empty reply, which reads "0 bytes"
// with no colon after it.
void decodeBytes(Result& r, const Bytes& reply) {
    r.fields["bytes"] = hex(reply);
    r.fields["count"] = reply.size();
    r.say(std::to_string(reply.size()) + " byte" + (reply.size() == 1 ? "" : "s") +
          (reply.empty() ? "" : ": " + hex(reply)));
}

// Only the first byte counts. An empty reply sets no level field, which keeps "nothing came back"
// apart from level 0.
void decodeLevel(Result& r, const Bytes& reply) {
    if (reply.empty()) return;
    r.fields["level"] = reply[0];
    r.say("level " + std::to_string(reply[0]));
}

// The first reply byte of an I2C bus transaction says how it went; bytes read follow it.
void decodeI2cBus(Result& r, const Bytes& reply) {
    // The status byte must exist before reply[0] and begin() + 1 are used below.
    if (reply.empty()) return;
    static const char* const outcomes[] = {"done", "no device acknowledged the slave address",
                                           "a word-address or data byte was not acknowledged"};
    const std::uint8_t status = reply[0];
    // Statuses 0 to 2 index the table; any other is shown as its number.
    const std::string outcome = status < 3 ? outcomes[status] : "reader status " + hexNumber(status);
    // The status byte is cut off before counting: 00 12 34 gives "done" with a count of 2 and the
    // bytes 12 34.
    const Bytes data(reply.begin() + 1, reply.end());
    r.fields["bus_status"] = status;
    r.fields["bus_outcome"] = outcome;
    r.fields["bytes"] = hex(data);
    r.fields["count"] = data.size();
    r.say("bus: " + outcome +
          (data.empty() ? "" : "; " + std::to_string(data.size()) + " bytes: " + hex(data)));
}

// Sends vendor request n; a reply the driver gave is decoded when the request succeeded.
Action vendorAction(std::string name, ULONG function, Bytes input, std::size_t out, Decoder decode) {
    // The captures are copies, because the action runs after the compile function that built the
    // request has returned and its locals are gone.
    return [name, function, input, out, decode](Session& s, Result& r) {
        // The name and the full control code are recorded before the send, so neither depends on
        // the request succeeding.
        r.fields["request"] = name;
        r.fields["code"] = hex32(SCARD_CTL_CODE(function));
        const auto io = sendRequest(s, r, SCARD_CTL_CODE(function), input, out);
        // STATUS_PENDING counts as success for NT_SUCCESS, so it needs a test of its own: a
        // request still pending has no finished output to decode. A null decoder marks a request
        // whose reply is not interpreted here.
        if (!r.ok || !NT_SUCCESS(io.status) || io.status == STATUS_PENDING || !decode) return;
        decode(r, io.output);
    };
}

std::size_t replySize(Args& a, std::size_t fallback) {
    const auto out = a.numberOption("out", kLargestReply);
    // What is tested is whether the option was given, not its value: out=0 asks for an empty
    // buffer and does not fall back to the default.
    return out ? static_cast<std::size_t>(*out) : fallback;
}

// The cast keeps the low eight bits only, so it depends on the limit of 0xFF handed to number().
std::uint8_t byteArg(Args& a, const std::string& what) {
    return static_cast<std::uint8_t>(a.number(what, 0xFF));
}

// The requests that take nothing, each by its row.
constexpr std::string_view kPrefix = "vendor ";

// One row per request without arguments. An `out` of 0 means that no reply is expected and that
// out= is not offered. The name has to begin with kPrefix, since compileQuery cuts off that many
// characters unchecked.
struct Query {
    const char* name;  // the command, "vendor " and the request's own name
    ULONG function;
    std::size_t out;  // the reply buffer unless out= says otherwise
    Decoder decode;
    const char* help;
};
// A new row is enough to add a command: vendorCommands takes the count from the array itself, and
// the commands appear in row order.
constexpr Query kQueries[] = {
    {"vendor fw-version", VENDOR_GET_FW_VERSION, 4, decodeVersion, "the reader's firmware version"},
    {"vendor build", VENDOR_GET_BUILD_NUMBER, 4, decodeNumber, "the firmware's build number"},
    {"vendor lib-version", VENDOR_GET_LIB_VERSION, 4, decodeVersion, "the reader's library version"},
    {"vendor type", VENDOR_GET_TYPE, 4, decodeType, "the reader type code"},
    {"vendor voltage", VENDOR_GET_VOLTAGE, 4, decodeVoltage, "the voltage the card was powered at"},
    {"vendor tlv", VENDOR_TLV_INFORMATION, 7, decodeTlv, "the TLV information block, tag by tag"},
    {"vendor used-ta1", VENDOR_GET_USED_TA1, 4, decodeTa1, "the Fi/Di byte in force (0 for a memory card)"},
    {"vendor set-ta1", VENDOR_SET_READER_TA1, 1, decodeBytes, "answers one byte 00; sends nothing"},
    {"vendor high-speed", VENDOR_SET_HIGH_SPEED, 0, nullptr,
     "propose Fi/Di 94 to a T=1 card; an echo switches the reader, anything else cold-resets the card"},
    {"vendor card-clock", VENDOR_GET_CARD_CLOCK, 4, decodeHertz,
     "the card clock in Hz (0 for a memory card)"},
    {"vendor clock-state", VENDOR_CCID_CLOCK_STATE, 4, decodeClockState, "the slot's bClockStatus, by name"},
    {"vendor etu-13", VENDOR_SET_ETU_13, 0, nullptr, "set the reader's ETU for Fi/Di 13"},
    {"vendor etu-11", VENDOR_SET_ETU_11, 0, nullptr, "set the reader's ETU for Fi/Di 11"},
    {"vendor resync", VENDOR_ARM_RESYNC_TIMER, 0, nullptr,
     "arm the resync timer (0.5 s; arming again restarts it)"},
    {"vendor sync-reset", VENDOR_SYNC_RESET, 0, nullptr,
     "switch a two- or three-wire card off and read its answer"},
    {"vendor sync-reset-alt", VENDOR_SYNC_RESET_AGAIN, 0, nullptr, "the same, under its second code"},
    {"vendor no-op", VENDOR_NOTHING, 0, nullptr, "the code that does nothing and succeeds"},
};

// The row number is a template argument, so each row gets a plain function with the same signature
// as the handwritten compile functions and no state to carry.
template <std::size_t I>
Action compileQuery(Args& a) {
    const Query& q = kQueries[I];
    // A request that answers nothing takes no reply size.
    const std::size_t out = q.out ? replySize(a, q.out) : 0;
    // The prefix is seven characters long, so "vendor fw-version" is recorded as "fw-version",
    // matching the short names the other commands pass.
    return vendorAction(std::string(q.name).substr(kPrefix.size()), q.function, {}, out, q.decode);
}

// The fold over the comma operator runs left to right, which keeps the table's order. Usage text
// and option list both follow from the row's `out`, so out= is advertised exactly where
// compileQuery reads it.
template <std::size_t... I>
void addQueries(std::vector<CommandSpec>& out, std::index_sequence<I...>) {
    (out.push_back(CommandSpec{
         kQueries[I].name, kQueries[I].out ? "[out=SIZE]" : "", kQueries[I].help,
         kQueries[I].out ? std::vector<std::string_view>{"out="} : std::vector<std::string_view>{},
         compileQuery<I>}),
     ...);
}

Action compileCcid(Args& a) {
    const Bytes message = a.restAsHex("CCID message");
    // The failed() test comes first so that bytes which could not be parsed are not reported as
    // missing. A failure does not leave the function, so the code after it still has to cope with
    // an empty message.
    if (!a.failed() && message.empty()) a.fail("missing CCID message bytes");
    const std::size_t out = replySize(a, kCcidReplyRoom);
    return [message, out](Session& s, Result& r) {
        // The inner action is built and run at once to share the send and its fields. It gets no
        // decoder, because the answer is described together with the message sent and a Decoder
        // sees only the reply.
        vendorAction("ccid", VENDOR_CCID_TRANSFER, message, out, nullptr)(s, r);
        r.fields["sent"] = emu::ccid::trafficLine(message);
        // The status is dereferenced only after a non-empty reply has been found. Without one the
        // sent message is still recorded above.
        if (!r.reply || r.reply->empty() || !NT_SUCCESS(*r.status)) return;
        const std::string line = emu::ccid::trafficLine(*r.reply, message);
        r.fields["answer"] = line;
        r.say(line);
    };
}

Action compileClock(Args& a) {
    const std::string text = a.need("clock command");
    std::uint64_t command = 0;
    if (text == "restart") {
        command = 0;
    } else if (text == "stop") {
        // The two words are matched before number parsing, so "stop" and 1 build the same request.
        // Other byte values pass through unchanged, which allows commands without a word to be
        // tried.
        command = 1;
    } else if (!a.failed() && (!parseNumber(text, &command) || command > 0xFF)) {
        a.fail("bad clock command '" + text + "' (restart, stop or a byte)");
    }
    return vendorAction("clock", VENDOR_CCID_ICC_CLOCK, {static_cast<std::uint8_t>(command)}, 0, nullptr);
}

Action compileGuardTime(Args& a) {
    const auto value = static_cast<std::uint16_t>(a.number("guard time", 0xFFFF));
    // Sent low byte first: a guard time of 300, which is 0x012C, goes out as 2C 01.
    return vendorAction("guard-time", VENDOR_SET_GUARD_TIME,
                        {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}, 0,
                        nullptr);
}

Action compileEtu(Args& a) {
    const std::uint8_t fidi = byteArg(a, "Fi/Di byte");
    // The request is two bytes with the second fixed at zero, so 0x94 is sent as 94 00.
    return vendorAction("etu", VENDOR_SET_ETU, {fidi, 0x00}, 0, nullptr);
}

Action compileTestTa1(Args& a) {
    const std::uint8_t ta1 = byteArg(a, "TA1");
    const std::string protocol = a.choice("protocol", {"T0", "T1"});
    // The protocol byte is the comparison's result: T1 gives 1 and T0 gives 0, so 94 with T1 is
    // sent as 94 01.
    return vendorAction("test-ta1", VENDOR_TEST_TA1, {ta1, static_cast<std::uint8_t>(protocol == "T1")}, 0,
                        nullptr);
}

Action compileNad(Args& a) {
    return vendorAction("nad", VENDOR_SET_NAD, {byteArg(a, "NAD")}, 0, nullptr);
}

// Two or three wires: the code pair each synchronous request has.
ULONG wiresCode(Args& a, ULONG twoWire, ULONG threeWire) {
    // Everything other than "3" selects the two-wire code, including whatever choice() returns
    // after a bad argument.
    return a.choice("wires", {"2", "3"}) == "3" ? threeWire : twoWire;
}

// The synchronous command record: two words, then control, address and data (or steps).
Bytes syncRecord(std::uint32_t word0, std::uint32_t word1, const Bytes& tail) {
    // The tail starts at offset 8. The words differ by caller: a read passes 0 and the bits to
    // receive, a write the bits to send and 0, and a transparent run the number of steps and the
    // mode.
    Bytes out;
    push32(out, word0);
    push32(out, word1);
    append(out, tail);
    return out;
}

// Tied to the reply limit so that the default buffer, one byte per byte read, stays within it. At
// this limit the bit count is 524288, which fits the 32-bit word.
constexpr std::uint64_t kLongestSyncRead = kLargestReply;

Action compileSyncRead(Args& a) {
    // The positional arguments are taken in separate statements because their order matters and
    // C++ does not fix the order in which the arguments of one call are evaluated.
    const ULONG function = wiresCode(a, VENDOR_SYNC_TRANSFER_2WIRE, VENDOR_SYNC_TRANSFER_3WIRE);
    const std::uint8_t control = byteArg(a, "control byte");
    const std::uint8_t address = byteArg(a, "address byte");
    const auto count = a.number("byte count", kLongestSyncRead);
    const auto data = a.numberOption("data", 0xFF).value_or(0);
    const std::size_t out = replySize(a, count);
    // The count is sent in bits: 16 bytes give 128, stored as 80 00 00 00. The tail has three
    // bytes even without data=, which then is 00.
    const Bytes request = syncRecord(0, static_cast<std::uint32_t>(8 * count),
                                     {control, address, static_cast<std::uint8_t>(data)});
    return vendorAction("sync-read", function, request, out, decodeBytes);
}

Action compileSyncWrite(Args& a) {
    const ULONG function = wiresCode(a, VENDOR_SYNC_WRITE_2WIRE, VENDOR_SYNC_WRITE_3WIRE);
    const std::uint8_t control = byteArg(a, "control byte");
    const std::uint8_t address = byteArg(a, "address byte");
    // No data is accepted here, since a card command may consist of control and address alone.
    const Bytes data = a.restAsHex("data bytes");
    Bytes tail{control, address};
    append(tail, data);
    // The bit count covers the control and address bytes too.
    const Bytes request = syncRecord(static_cast<std::uint32_t>(8 * tail.size()), 0, tail);
    return vendorAction("sync-write", function, request, 0, nullptr);
}

// With a level the contact is set; without one it is read.
Action compileC4c8(Args& a) {
    const bool c8 = a.choice("contact", {"c4", "c8"}) == "c8";
    const auto level = a.optionalNumber("level", 1);
    // This asks whether a level was given, so level 0 counts as a write. Only the read below looks
    // at out=, as a write returns nothing.
    if (level) {
        return vendorAction("c4c8", c8 ? VENDOR_WRITE_C8 : VENDOR_WRITE_C4,
                            {static_cast<std::uint8_t>(*level)}, 0, nullptr);
    }
    return vendorAction("c4c8", c8 ? VENDOR_READ_C8 : VENDOR_READ_C4, {}, replySize(a, 1), decodeLevel);
}

Action compileTransparent(Args& a) {
    const auto mode = a.numberOption("mode", 0xFF).value_or(0);
    const Bytes steps = a.restAsHex("step bytes");
    if (!a.failed() && steps.empty()) a.fail("missing step bytes");
    // One bit per step, rounded up to whole bytes: 8 steps need 1 byte and 9 need 2.
    const std::size_t out = replySize(a, (steps.size() + 7) / 8);
    // The first word counts steps, one per byte, and not bits as in sync-write.
    const Bytes request =
        syncRecord(static_cast<std::uint32_t>(steps.size()), static_cast<std::uint32_t>(mode), steps);
    return vendorAction("transparent", VENDOR_SYNC_TRANSPARENT, request, out, decodeBytes);
}

// The card parameters as given: page size, addressing mode and four bytes the driver ignores.
Action compileI2cInit(Args& a) {
    const Bytes parameters = a.restAsHex("I2C card parameters");
    if (!a.failed() && parameters.empty())
        a.fail("missing I2C card parameters (page size, addressing mode, 4 more bytes)");
    return [parameters](Session& s, Result& r) {
        vendorAction("i2c-init", VENDOR_I2C_INIT, parameters, 0, nullptr)(s, r);
        // Fewer than two bytes are still sent as given, so a short block can be tried; there is
        // just nothing to describe. The fields below come from the request and are set whatever
        // its status.
        if (parameters.size() < 2) return;
        // A page size byte of 0 is shown as 256, a size that one byte cannot hold.
        r.fields["page_size"] = parameters[0] == 0 ? 256 : parameters[0];
        r.fields["address_mode"] = parameters[1];
    };
}

// Address and length each travel as one 32-bit word, so this is the largest value push32 can carry
// for either.
constexpr std::uint64_t kLargestAddress = 0xFFFFFFFF;

Action compileI2cRead(Args& a) {
    const auto address = a.number("address", kLargestAddress);
    const auto length = a.number("length", kLargestAddress);
    // Only the buffer is clipped, not the request: a length of 100000 is sent as asked with a
    // default buffer of 65536 bytes. Without the clip a large length would ask for gigabytes.
    const std::size_t out =
        replySize(a, static_cast<std::size_t>(std::min<std::uint64_t>(length, kLargestReply)));
    Bytes request;
    push32(request, static_cast<std::uint32_t>(address));
    push32(request, static_cast<std::uint32_t>(length));
    return vendorAction("i2c-read", VENDOR_I2C_READ, request, out, decodeBytes);
}

Action compileI2cWrite(Args& a) {
    const auto address = a.number("address", kLargestAddress);
    const Bytes data = a.restAsHex("data bytes");
    if (!a.failed() && data.empty()) a.fail("missing data bytes");
    Bytes request;
    push32(request, static_cast<std::uint32_t>(address));
    // The length word is taken from the data, so the two agree. Writing AA BB at 0x100 sends 00 01
    // 00 00 02 00 00 00 AA BB.
    push32(request, static_cast<std::uint32_t>(data.size()));
    append(request, data);
    return vendorAction("i2c-write", VENDOR_I2C_WRITE, request, 0, nullptr);
}

// Both SPI counts occupy two bytes in the request, hence the limit.
constexpr std::uint64_t kLargestSpiCount = 0xFFFF;

// The bytes written, then read= bytes read; the two option bytes go to the reader as given.
Action compileSpi(Args& a) {
    const Bytes written = a.restAsHex("bytes to write");
    const auto read = a.numberOption("read", kLargestSpiCount).value_or(0);
    // The default stays in place when options= is bad, so that indexing options[0] and options[1]
    // below remains valid after a failure.
    Bytes options{0x00, 0x00};
    if (const auto text = a.option("options")) {
        std::string problem;
        const auto parsed = parseHex(*text, &problem);
        if (!parsed || parsed->size() != 2) {
            a.fail("bad options='" + *text + "' (two hex bytes)");
        } else {
            options = *parsed;
        }
    }
    // Checked before the size is split into two bytes, where 65536 would wrap to 00 00.
    if (!a.failed() && written.size() > kLargestSpiCount) a.fail("more than 65535 bytes to write");
    // The default does not grow with read=, so a reply longer than this needs out= as well.
    const std::size_t out = replySize(a, kCcidReplyRoom);
    // Three bytes written with read=256 and no options give the header 03 00 00 01 00 00, followed
    // by the three bytes.
    Bytes request{static_cast<std::uint8_t>(written.size()),
                  static_cast<std::uint8_t>(written.size() >> 8),
                  static_cast<std::uint8_t>(read),
                  static_cast<std::uint8_t>(read >> 8),
                  options[0],
                  options[1]};
    append(request, written);
    return vendorAction("spi", VENDOR_SPI_TRANSFER, request, out, decodeBytes);
}

constexpr std::uint8_t kI2cBusSelector = 0x10;
// Lies above the bits that hold the word-address count (0 to 2), so the two can be combined with
// OR.
constexpr std::uint8_t kI2cBusWaitForWrite = 0x04;
constexpr std::uint8_t kI2cReadFiller = 0xFF;
// Room for the reader's whole answer.
constexpr std::size_t kI2cBusReplyRoom = 512;

// The pass-through's request: 0F, 10, op, length (little-endian), slave address, two
// word-address bytes, data. A read's data are filler bytes, one per byte to read; op says how
// many word-address bytes go out and, for a write, that the reply waits for the write cycle.
Bytes i2cBusRequest(std::uint8_t slave, std::uint8_t op, const Bytes& word, const Bytes& data) {
    // A single word-address byte goes into the second place: 34 gives 00 34, 12 34 gives 12 34,
    // and no word gives 00 00. These bytes are present in each case; op tells how many of them
    // count.
    const std::uint8_t w1 = word.size() == 2 ? word[0] : 0x00;
    const std::uint8_t w2 = word.empty() ? 0x00 : word.back();
    Bytes request{0x0F,
                  kI2cBusSelector,
                  op,
                  static_cast<std::uint8_t>(data.size()),
                  static_cast<std::uint8_t>(data.size() >> 8),
                  slave,
                  w1,
                  w2};
    append(request, data);
    return request;
}

Action compileI2cBus(Args& a) {
    const std::string first = a.need("slave address or raw");
    // The raw form skips the header built by i2cBusRequest and sends the bytes unchanged. It
    // returns before word= and op= are looked at; only out= applies to it.
    if (first == "raw") {
        const Bytes request = a.restAsHex("request bytes");
        if (!a.failed() && request.empty()) a.fail("missing request bytes");
        return vendorAction("i2c-bus", VENDOR_I2C_BUS, request, replySize(a, kI2cBusReplyRoom), decodeI2cBus);
    }
    std::uint64_t slave = 0;
    if (!a.failed() && (!parseNumber(first, &slave) || slave > 0xFF)) {
        a.fail("bad slave address '" + first + "' (a byte, or raw)");
    }
    const bool read = a.choice("direction", {"read", "write"}) == "read";
    Bytes word;
    if (const auto text = a.option("word")) {
        std::string problem;
        const auto parsed = parseHex(*text, &problem);
        // More than two bytes would not fit the request's two places, and a larger size would run
        // into the other bits of op.
        if (!parsed || parsed->size() > 2) {
            a.fail("bad word='" + *text + "' (no more than two hex bytes: the word address)");
        } else {
            word = *parsed;
        }
    }
    Bytes data;
    if (read) {
        const auto length = a.number("length", 0xFFFF);
        // The length field is taken from the data's size, so a read of 3 is expressed as FF FF FF.
        data.assign(static_cast<std::size_t>(length), kI2cReadFiller);
    } else {
        data = a.restAsHex("data bytes");
    }
    const auto opGiven = a.numberOption("op", 0xFF);
    // A given op replaces the whole byte, including the wait bit. Otherwise a two-byte word
    // address gives 02 for a read and 06 for a write, and no word address gives 00 or 04.
    const std::uint8_t op = opGiven
                                ? static_cast<std::uint8_t>(*opGiven)
                                : static_cast<std::uint8_t>(word.size() | (read ? 0 : kI2cBusWaitForWrite));
    // The low bit of the address byte is the I2C direction bit, and it is forced to match the
    // command: A0 with read becomes A1, and A1 with write becomes A0. The address is therefore
    // taken in its 8-bit form, not shifted.
    const auto address = static_cast<std::uint8_t>(read ? slave | 1 : slave & 0xFE);
    return vendorAction("i2c-bus", VENDOR_I2C_BUS, i2cBusRequest(address, op, word, data),
                        replySize(a, kI2cBusReplyRoom), decodeI2cBus);
}

// The card goes out of a reader that has the mechanism; the slot shows what happened.
Action compileEject(Args&) {
    return [](Session& s, Result& r) {
        sendRequest(s, r, IOCTL_SMARTCARD_EJECT, {}, 0);
        // back() needs a non-empty list, and there is no slot to look at unless a reader is open.
        if (!r.ok || s.open.empty()) return;
        PluggedReader* plugged = s.pluggedFor(s.open.back());
        if (!plugged) return;
        // The slot is read after the request and decides the message whatever the driver's status
        // was, so an eject that moved nothing is reported as such.
        const bool present = plugged->reader->firmware().state().slot.cardPresent;
        r.fields["card_present"] = present;
        // The session's own record of the card is cleared to agree with the empty slot. The
        // message comes first because it uses the name; a slot that had no named card gets no
        // message.
        if (!present && !plugged->card.empty()) {
            r.say("the card '" + plugged->card + "' left the slot");
            plugged->card.clear();
        } else if (present) {
            r.say("the card is still in the slot");
        }
    };
}

}  // namespace

std::vector<CommandSpec> vendorCommands() {
    std::vector<CommandSpec> commands;
    // The index sequence takes its length from the table at compile time, so rows and commands
    // cannot drift apart.
    addQueries(commands, std::make_index_sequence<std::size(kQueries)>());
    // Usage text and word list are written by hand here, and nothing ties them to the compile
    // functions. An option added to one of those has to be added in both places of its entry.
    const std::vector<CommandSpec> withArguments = {
        {"vendor ccid",
         "HEX.. [out=SIZE]",
         "a raw CCID message to the reader; both messages decoded",
         {"out="},
         compileCcid},
        {"vendor clock",
         "restart|stop|BYTE",
         "PC_to_RDR_IccClock with that bClockCommand",
         {"restart", "stop"},
         compileClock},
        {"vendor guard-time", "N", "set the reader's guard time (0 to 65535)", {}, compileGuardTime},
        {"vendor etu", "BYTE", "set the reader's ETU for a Fi/Di byte", {}, compileEtu},
        {"vendor test-ta1",
         "TA1 T0|T1",
         "cold reset, then force that Fi/Di byte for T=0 or T=1",
         {"T0", "T1"},
         compileTestTa1},
        {"vendor nad", "N", "set the NAD of T=1 blocks", {}, compileNad},
        {"vendor sync-read",
         "2|3 CONTROL ADDRESS COUNT [data=BYTE] [out=SIZE]",
         "read COUNT bytes from a two- or three-wire card",
         {"2", "3", "data=", "out="},
         compileSyncRead},
        {"vendor sync-write",
         "2|3 CONTROL ADDRESS [HEX..]",
         "a two- or three-wire card command with its data bytes (one card command per byte)",
         {"2", "3"},
         compileSyncWrite},
        {"vendor c4c8",
         "c4|c8 [0|1] [out=SIZE]",
         "set contact C4 or C8 to a level, or read it",
         {"c4", "c8", "out="},
         compileC4c8},
        {"vendor transparent",
         "HEX.. [mode=N] [out=SIZE]",
         "play step bytes on a synchronous card's contacts; the data line's samples packed",
         {"mode=", "out="},
         compileTransparent},
        {"vendor i2c-init",
         "HEX..",
         "the I2C card parameters: page size, addressing mode (1 or 2), 4 bytes more",
         {},
         compileI2cInit},
        {"vendor i2c-read",
         "ADDRESS LENGTH [out=SIZE]",
         "read from an I2C memory card",
         {"out="},
         compileI2cRead},
        {"vendor i2c-write",
         "ADDRESS HEX..",
         "write to an I2C memory card, page by page",
         {},
         compileI2cWrite},
        {"vendor spi",
         "HEX.. [read=N] [options=HEX] [out=SIZE]",
         "one SPI exchange: the bytes written, then N bytes read",
         {"read=", "options=", "out="},
         compileSpi},
        {"vendor i2c-bus",
         "ADDR read LEN|write HEX.. [word=HEX] [op=N] [out=SIZE] | raw HEX..",
         "a transaction on the reader's own I2C bus, or a pass-through request as given",
         {"raw", "read", "write", "word=", "op=", "out="},
         compileI2cBus},
        {"eject",
         "",
         "IOCTL_SMARTCARD_EJECT: a reader with the mechanism pushes the card out",
         {},
         compileEject},
    };
    for (const auto& c : withArguments) commands.push_back(c);
    return commands;
}

}  // namespace vk7310
