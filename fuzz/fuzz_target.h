// Fuzz targets: each file under targets/ defines one with VK_FUZZ_TARGET(name) { ... }. In the
// fuzzing build every target is its own libFuzzer executable; in the ordinary builds the same
// functions are registered by name, and the suite replays each target's seed corpus and its
// regression inputs through them, so a fixed finding stays fixed in every build.
//
// A target returns normally for any input the system handled (however it refused it) and calls
// vkfuzz::fail() for what must never happen: a verifier finding, a status outside what the
// request documents, a broken invariant. Crashes, sanitizer reports, leaks and hangs are
// caught by the fuzzer or the suite itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkfuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    const char* name;
    TargetFunction run;
};

// Every target linked into this executable, in no particular order.
const std::vector<Target>& targets();

struct Registrar {
    Registrar(const char* name, TargetFunction run);
};

// What fail() does: by default print and abort (the fuzzer reports the input); the suite's
// replay records a test failure and goes on with the next input instead.
using FailureHandler = void (*)(const std::string& what);
void setFailureHandler(FailureHandler handler);
void fail(const std::string& what);

// Fails with every finding the platform's verifier recorded since the last call, and with
// every pool block still live (run it when the input's system has been torn down).
void expectPlatformClean(std::string_view where);

// A 32-bit value as the driver's requests carry it, little-endian.
inline std::vector<std::uint8_t> ulongBytes(std::uint32_t value) {
    std::vector<std::uint8_t> bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return bytes;
}

// Reads an input as a sequence of values; past its end every read gives zeros or nothing, so
// a target never needs to check lengths itself.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    std::size_t remaining() const { return empty() ? 0 : size_ - offset_; }
    std::uint8_t byte();
    std::uint16_t u16();  // little-endian
    std::uint32_t u32();  // little-endian
    bool flag() { return (byte() & 1) != 0; }
    // A value in [0, bound), bound > 0.
    unsigned below(unsigned bound) { return bound == 0 ? 0 : byte() % bound; }
    // Up to `count` bytes (fewer at the end of the input).
    std::vector<std::uint8_t> bytes(std::size_t count);
    // A length-prefixed block: one byte of length (up to `max`), then that many bytes.
    std::vector<std::uint8_t> block(std::size_t max = 255);
    std::vector<std::uint8_t> rest();

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace vkfuzz

#define VK_FUZZ_CONCAT_(a, b) a##b
#define VK_FUZZ_CONCAT(a, b) VK_FUZZ_CONCAT_(a, b)

// The fuzzing build compiles each target into its own executable with VK_LIBFUZZER defined, so
// that the target is also the executable's libFuzzer entry point.
#ifdef VK_LIBFUZZER
#define VK_FUZZ_ENTRY_(function)                                                       \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        return function(data, size);                                                   \
    }
#else
#define VK_FUZZ_ENTRY_(function)
#endif

#define VK_FUZZ_TARGET(name)                                                               \
    static int VK_FUZZ_CONCAT(vkFuzzTarget_, name)(const std::uint8_t* data, std::size_t size); \
    static const ::vkfuzz::Registrar VK_FUZZ_CONCAT(vkFuzzRegistrar_, name)(                 \
        #name, &VK_FUZZ_CONCAT(vkFuzzTarget_, name));                                        \
    VK_FUZZ_ENTRY_(VK_FUZZ_CONCAT(vkFuzzTarget_, name))                                     \
    static int VK_FUZZ_CONCAT(vkFuzzTarget_, name)(const std::uint8_t* data, std::size_t size)
