// One readable line per CCID message, either direction, for traces of the traffic between the
// driver and the reader: the message's name, slot and sequence, the status and error of a
// reply, the command's own fields decoded, the escape sub-command by name, and the data in
// hex. Any byte string gets a line, a short or inconsistent one included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace emu::ccid {

// Data bytes shown in hex; the rest of a longer message is counted, not shown.
inline constexpr std::size_t kTrafficDataBytes = 256;

// For example
//   "PC_to_RDR_IccPowerOn slot 0 seq 1: power 5 V"
//   "RDR_to_PC_DataBlock slot 0 seq 1: active, processed; data 3B 02 14 50"
//   "RDR_to_PC_SlotStatus slot 0 seq 2: no ICC, failed (ICC_MUTE); clock stopped, state unknown"
//   "PC_to_RDR_Escape slot 0 seq 3: reader information (0x01); data 01"
std::string trafficLine(std::span<const std::uint8_t> message);
// A reply with the command it answers: a reply to PC_to_RDR_Escape names the sub-command.
std::string trafficLine(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> command);

}  // namespace emu::ccid
