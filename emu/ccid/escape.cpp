// The escape sub-commands' names, as a table.
#include "emu/ccid/escape.h"

namespace emu::ccid {
namespace {

// Turns the code of an escape sub-command into a display name by scanning a constant table for an
// equal code. A code without a row gives nullptr, which the traffic decoder's escapePart replaces
// with the code in hex.
struct EscapeInfo {
    std::uint8_t code;
    const char* name;
};

constexpr EscapeInfo kEscapes[] = {
    {ESC_READER_INFORMATION, "reader information"},
    {ESC_SET_ACTIVE_MODE, "set active mode"},
    {ESC_CARD_CLOCK, "card clock"},
    {ESC_SET_ETU, "set ETU"},
    {ESC_TRANSPARENT_IO, "transparent I/O"},
    {ESC_SYNC_RESET, "synchronous reset"},
    {ESC_SYNC_READ, "synchronous read"},
    {ESC_WRITE_BIT, "write bit"},
    {ESC_CLOCK_CHANGE, "clock change"},
    {ESC_GUARD_TIME, "guard time"},
    {ESC_I2C_BUS, "I2C bus"},
    {ESC_I2C_POWER_UP, "I2C power-up"},
    {ESC_SYNC_BLOCK_WRITE, "synchronous block write"},
    {ESC_I2C_BLOCK, "I2C block"},
    {ESC_CONTACTS_C4_C8, "contacts C4/C8"},
    {ESC_REGISTER_READ, "register read"},
    {ESC_RAW_TRANSFER, "raw transfer"},
    {ESC_T1_BLOCK, "T=1 block"},
    {ESC_SET_WTX, "set WTX"},
    {ESC_SPI_POWER_UP, "SPI power-up"},
    {ESC_SPI_TRANSFER, "SPI transfer"},
};

}  // namespace

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* escapeName(std::uint8_t code) {
    for (const auto& e : kEscapes) {
        if (e.code == code) return e.name;
    }
    return nullptr;
}

}  // namespace emu::ccid
