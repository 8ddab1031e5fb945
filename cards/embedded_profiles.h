// The built-in card profiles, compiled in from profiles/*.json so that the tool needs no
// source tree at run time. The generated file behind this comes from embed_profiles.cmake.
#pragma once

#include <span>
#include <string_view>

namespace vk7310 {

struct EmbeddedProfile {
    std::string_view file;  // "default.json"
    std::string_view text;
};

// Sorted by file name.
std::span<const EmbeddedProfile> embeddedProfiles();

}  // namespace vk7310
