// The demonstration: the embedded default set-up (one emulated reader at ports 0x300-0x302,
// its PC Card value in the registry, the driver's configuration key with its defaults) and an
// application's session with the driver, as a script of the command language with a line of
// explanation before each step. Its expectations make it fail when the driver misbehaves.
#include "modes/modes.h"

namespace vk7310 {

// The view points at a string literal, which lives as long as the program, so callers may keep it.
// A step that waits for a card change first issues the wait with timeout=0 to leave it pending,
// then moves the card, then collects the result with "wait pending"; moving the card first would
// leave nothing pending to show. Its limit of 2000 ms leaves room for several of the 500 ms polls.
// The cancel step works the other way round: the slot is empty and no card is inserted, so the
// wait is still pending after 100 ms.
std::string_view demoScript() {
    return R"(# vk7310 demo
say The embedded default: one emulated reader at ports 0x300-0x302 and its PC Card value in the registry
reader plug ports=0x300 firmware=2.02 build=7
config GuardTime 0
config Default 0
registry show "HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\PCMCIA PCCARDs"

say DriverEntry finds the reader, creates its device and starts it: versions, variant and CCID descriptor read from the reader
driver load
expect status=STATUS_SUCCESS
driver devices

say An application opens the reader by its link; the slot is empty
open 0
expect status=STATUS_SUCCESS
state
expect state=SCARD_ABSENT

say The reader's versions and type through the driver's vendor requests
vendor fw-version
expect status=STATUS_SUCCESS version=2.02
vendor build
vendor lib-version
expect version=1.03
vendor tlv

say IS_PRESENT stays pending until the card-tracking thread, polling every 500 ms, sees the card go in
wait present timeout=0
expect status=STATUS_PENDING
card insert default
wait pending timeout=2000
expect status=STATUS_SUCCESS
state
expect state=SCARD_SWALLOWED

say The reader's attributes, answered by the smart card library from what device start read
attr VENDOR_NAME
expect status=STATUS_SUCCESS
attr VENDOR_IFD_TYPE
attr VENDOR_IFD_VERSION
attr CHANNEL_ID
attr PROTOCOL_TYPES
attr DEFAULT_CLK
attr MAX_CLK
attr MAX_IFSD
attr ICC_PRESENCE
expect value=2

say A cold reset activates the card: its ATR is judged at 5 V, evaluated, and the reader set up for it
power cold
expect status=STATUS_SUCCESS
state
expect state=SCARD_SPECIFIC
attr CURRENT_PROTOCOL_TYPE
attr CURRENT_CLK
attr CURRENT_F

say The emulated reader's own view: card clock, Fi/Di, guard time, power
reader state
expect powered=true

say IS_ABSENT completes when the card comes out
wait absent timeout=0
card remove
wait pending timeout=2000
expect status=STATUS_SUCCESS

say A card offering T=0 and T=1 at classes A and B: activated at 3 V, then T=1 selected at the speed its TA1 names
card insert t1-class-ab
wait present timeout=2000
power cold
expect status=STATUS_SUCCESS
reader state
expect voltage="3 V"
protocol T0,T1
expect status=STATUS_SUCCESS selected=T1
reader state
attr CURRENT_IFSC
say APDUs in T=1, each sent whole to the reader, which runs the protocol (short-APDU mode): a file selected and read
apdu 00 A4 00 0C 02 2F 00 sw=9000
apdu 00 B0 00 00 00 sw=9000
apdu 00 84 00 00 08 sw=9000
say The application's DF by its name, its 1 KiB file by its identifier, the file's control parameters
apdu 00 A4 04 0C 08 F0 76 6B 37 33 31 30 01 sw=9000
apdu 00 A4 02 04 02 6F 01 00 sw=9000
expect data~="80 02 04 00"
say The whole file in one extended READ BINARY (Le 00 00): too long for one reader message, so the driver's T=1 engine exchanges it block by block
trace on
apdu 00 B0 00 00 00 00 00 sw=9000
trace off
say A 64 KiB file the same way, without the trace: 262 blocks from the card, the data shown by its ends
apdu 00 A4 00 0C 02 E0 00 sw=9000
apdu 00 B0 00 00 00 00 00 sw=9000
expect info=65546
card remove
wait absent timeout=2000

say A two-wire memory card answers no asynchronous reset: the power request goes on to the memory-card power-ups and finds it
card insert two-wire
wait present timeout=2000
trace on
power cold
expect status=STATUS_SUCCESS
trace off
state
expect state=SCARD_SPECIFIC
say Its memory through the vendor requests: the reference code presented (FF FF FF), a page written and read back
vendor sync-write 2 0x39 0x00 FE
vendor sync-write 2 0x33 0x01 FF
vendor sync-write 2 0x33 0x02 FF
vendor sync-write 2 0x33 0x03 FF
vendor sync-write 2 0x39 0x00 FF
vendor sync-write 2 0x38 0x40 56 4B 37 33 31 30 20 64 65 6D 6F 20 70 61 67 65
expect status=STATUS_SUCCESS
vendor sync-read 2 0x30 0x40 16
expect bytes="56 4B 37 33 31 30 20 64 65 6D 6F 20 70 61 67 65"
card remove
wait absent timeout=2000

say An I2C memory card: its page size and addressing given to the driver, a page written across its 8-byte pages and read back
card insert i2c-eeprom-256
wait present timeout=2000
power cold
expect status=STATUS_SUCCESS reply="3B 04 49 32 43 2E"
vendor i2c-init 08 01 00 00 00 00
vendor i2c-write 0x10 56 4B 37 33 31 30 20 64 65 6D 6F 20 70 61 67 65
expect status=STATUS_SUCCESS
vendor i2c-read 0x10 16
expect bytes="56 4B 37 33 31 30 20 64 65 6D 6F 20 70 61 67 65"
card remove
wait absent timeout=2000

say A wait nobody answers can be cancelled
wait present timeout=100
expect status=STATUS_PENDING
cancel
expect status=STATUS_CANCELLED

say Closing the handle and unloading the driver; the event log and the verifier have the last word
close
expect status=STATUS_SUCCESS
driver unload
log
verifier
)";
}

// Runs the embedded text through the same path as a script file, so --json, --trace, --clock and
// --pcap work alike and the exit codes mean the same.
int runDemo(const ModeOptions& options) {
    ModeOptions demo = options;
    // "demo" takes the place of a file name in parse errors. No base directory is passed, so a
    // relative file name in the script would start at the working directory.
    return runScriptText(demoScript(), "demo", demo);
}

}  // namespace vk7310
