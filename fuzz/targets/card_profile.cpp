// Card profiles as a user writes them: any text is either a profile or one line saying why not,
// and a profile that parses makes a card (or a memory card) without fault.
#include <string_view>

#include "cards/profile.h"
#include "fuzz_target.h"

VK_FUZZ_TARGET(card_profile) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vk7310::ProfileLoad load = vk7310::parseProfile(text, "fuzzed.json");
    if (!load.profile) {
        if (load.error.empty()) vkfuzz::fail("a refused profile without a reason");
        if (load.error.find('\n') != std::string::npos) vkfuzz::fail("a reason of more than one line");
        return 0;
    }
    if (!load.error.empty()) vkfuzz::fail("a profile that parsed, with an error: " + load.error);
    if (load.profile->isMemoryCard()) {
        if (!vk7310::makeMemoryCard(*load.profile)) vkfuzz::fail("a memory card profile made no card");
    } else if (!vk7310::makeCard(*load.profile)) {
        vkfuzz::fail("a card profile made no card");
    }
    return 0;
}
