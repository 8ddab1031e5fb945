/*
 * Keeps the list of fuzz targets, routes failures to one replaceable handler and cuts an input
 * into values. Static Registrar objects fill the list before main. Input's reads all advance one
 * offset, so their order decides what each gets.
 */
#include "fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "nt/pool.h"
#include "nt/verifier.h"

namespace vkfuzz {
namespace {

// Built on first call, so a Registrar in another source file can run first whatever the
// initialisation order.
std::vector<Target>& registry() {
    static std::vector<Target> targets;
    return targets;
}

void abortWith(const std::string& what) {
    std::fprintf(stderr, "fuzz target failed: %s\n", what.c_str());
    std::abort();
}

FailureHandler failureHandler = &abortWith;

}  // namespace

const std::vector<Target>& targets() { return registry(); }

Registrar::Registrar(const char* name, TargetFunction run) { registry().push_back({name, run}); }

void setFailureHandler(FailureHandler handler) { failureHandler = handler ? handler : &abortWith; }

void fail(const std::string& what) { failureHandler(what); }

void expectPlatformClean(std::string_view where) {
    // checkQuiescent reports each live block as a leak, so one pass over the findings covers both.
    host::verifier::checkQuiescent();
    // A handler may return, so the loop goes on to report the remaining findings.
    for (const auto& v : host::verifier::takeViolations()) {
        fail(std::string(where) + ": verifier: " + host::verifier::checkName(v.check) + ": " + v.detail);
    }
}

std::uint8_t Input::byte() {
    if (empty()) return 0;
    return data_[offset_++];
}

std::uint16_t Input::u16() {
    // Read in its own statement because operands of | have no fixed order; 34 12 gives 0x1234.
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | (byte() << 8));
}

std::uint32_t Input::u32() {
    const std::uint32_t low = u16();
    return low | (static_cast<std::uint32_t>(u16()) << 16);
}

std::vector<std::uint8_t> Input::bytes(std::size_t count) {
    const std::size_t n = std::min(count, remaining());
    std::vector<std::uint8_t> out(data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    return out;
}

std::vector<std::uint8_t> Input::block(std::size_t max) {
    // With max 4, a length byte of 10 takes four bytes; the other six stay for the next read.
    const std::size_t length = byte();
    return bytes(std::min(length, max));
}

std::vector<std::uint8_t> Input::rest() { return bytes(remaining()); }

}  // namespace vkfuzz
