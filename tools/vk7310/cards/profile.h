// Card profiles: one emulated card described in a JSON file (the format is documented in
// profiles/README.md), the parser that checks one, the built-in profiles compiled into the
// tool, and the emu::Card a profile configures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cards/hex.h"
#include "emu/card/card.h"

namespace vk7310 {

struct ApduRule {
    std::vector<std::uint8_t> prefix;  // empty: every command
    std::vector<std::uint8_t> reply;
};

struct CardProfile {
    std::string name;
    std::string description;
    std::string kind;  // "asynchronous"
    // Indexed by emu::VoltageClass - 1; nothing where the card is mute.
    std::array<std::optional<std::vector<std::uint8_t>>, emu::kVoltageClassCount> atr;
    std::vector<ApduRule> apdu;  // the first rule whose prefix the command starts with answers
    std::vector<std::uint8_t> defaultReply{0x90, 0x00};
    std::optional<std::vector<std::uint8_t>> rawReply;  // nothing: raw bytes are echoed
    bool acceptsParameters = true;
};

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

// A fresh card set up as the profile says.
std::shared_ptr<emu::Card> makeCard(const CardProfile& profile);

}  // namespace vk7310
