// Card profiles: one emulated card described in a JSON file (the format is documented in
// profiles/README.md), the parser that checks one, the built-in profiles compiled into the
// tool, and the emu::Card a profile configures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cards/hex.h"
#include "emu/card/card.h"
#include "emu/card/card_application.h"
#include "emu/card/memory_card.h"
#include "emu/card/pps.h"

namespace vk7310 {

struct ApduRule {
    std::vector<std::uint8_t> prefix;  // empty: every command
    std::vector<std::uint8_t> reply;
    std::optional<std::uint8_t> speed;  // the Fi/Di byte the card runs at once it has replied
};

// A memory card's own description: what it answers to reset (nothing: the family's usual
// answer), its memory from address 0, and for the serial EEPROMs their size, page size and
// number of address bytes.
struct MemoryCardSetup {
    std::optional<std::vector<std::uint8_t>> answer;
    std::vector<std::uint8_t> contents;
    std::size_t size = 0;
    std::size_t pageSize = 0;
    std::size_t addressBytes = 0;
    // SPI cards: what the reader's power-up reports for the card, in place of its probe.
    std::optional<std::uint8_t> indication;
};

struct CardProfile {
    std::string name;
    std::string description;
    // "asynchronous", "remote" (an asynchronous card whose answers come from a program that
    // connects to the reader), or a memory card: "two-wire", "three-wire", "type-2", "i2c", "spi"
    std::string kind;
    MemoryCardSetup memory;  // memory cards only
    std::uint16_t remotePort = 0;  // remote cards only: the local port the reader listens on
    bool isRemote() const { return kind == "remote"; }
    bool isMemoryCard() const { return kind != "asynchronous" && !isRemote(); }
    // Indexed by emu::VoltageClass - 1; nothing where the card is mute or refuses the class.
    std::array<std::optional<std::vector<std::uint8_t>>, emu::kVoltageClassCount> atr;
    std::array<bool, emu::kVoltageClassCount> refusesClass{};
    std::vector<ApduRule> apdu;  // the first rule whose prefix the command starts with answers
    std::vector<std::uint8_t> defaultReply{0x90, 0x00};
    std::optional<std::vector<std::uint8_t>> rawReply;  // nothing: raw bytes are echoed
    bool acceptsParameters = true;
    emu::PpsPolicy pps;
    emu::T0Settings t0;                 // how the card runs T=0 with the reader
    std::uint32_t processingMicros = 0;  // how long the card works on each command
    // The card's file system and commands, answering what no rule of `apdu` takes.
    std::optional<emu::ApplicationSetup> application;
    std::vector<std::string> families;  // ids of cardFamilies(), each of which every ATR matches
};

// A card family the driver treats specially, known by its ATR: an exact length (or a least
// one), bytes from the start, and optionally bytes counted back from the end. In `head` and
// `tail` a byte is two hex digits, "--" takes any byte and "13/94" either of two.
struct CardFamily {
    std::string_view id;  // "C2", "P1", "R9", ...
    std::string_view treatment;
    std::size_t length;  // 0: any length of at least minLength
    std::size_t minLength;
    std::string_view head;
    std::size_t tailFromEnd;  // the tail starts that many bytes before the end
    std::string_view tail;
};

std::span<const CardFamily> cardFamilies();
const CardFamily* findCardFamily(std::string_view id);
bool atrMatchesFamily(const CardFamily& family, std::span<const std::uint8_t> atr);
// "22 bytes: 3B FF 18 ..." or "at least 7 bytes: 3B D6 18 00 81 ..., 80 51 00 61 from 7 before
// the end".
std::string describeFamilyPattern(const CardFamily& family);

// A profile, or why there is none: one line naming the profile and the field at fault.
struct ProfileLoad {
    std::optional<CardProfile> profile;
    std::string error;
};

// `origin` names the text in messages: "profile 'x.json': field \"atr.3V\": ...".
ProfileLoad parseProfile(std::string_view jsonText, std::string_view origin);

// The built-in profile of that name, else the file at that path. A built-in name wins over a
// file of the same name; "./name" reaches the file.
ProfileLoad loadProfile(const std::string& nameOrPath);

struct BuiltinProfile {
    std::string name;
    std::string description;
};

// Sorted by name.
std::vector<BuiltinProfile> builtinProfiles();

// A fresh memory card set up as the profile says; nullptr for an asynchronous card's profile.
std::shared_ptr<emu::MemoryCard> makeMemoryCard(const CardProfile& profile);

// A fresh card set up as the profile says; for a remote card's profile, makeRemoteCard's card
// (nullptr when its port cannot be had).
std::shared_ptr<emu::Card> makeCard(const CardProfile& profile);

// A remote card's profile: the card, listening on its port, or why there is none.
struct CardMaking {
    std::shared_ptr<emu::Card> card;
    std::string error;
};
CardMaking makeRemoteCard(const CardProfile& profile);

}  // namespace vk7310
