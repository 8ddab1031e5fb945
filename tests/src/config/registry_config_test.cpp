// The configuration getters against the platform registry: defaults, narrowing and the
// accepted values of every value, and the one value the driver writes.
#include "config/registry_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "nt/registry.h"
#include "records/reader_extension.h"

namespace {

constexpr const char* kKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";
// A subkey of the driver's key; of the values tested here, only Default is stored in it.
constexpr const char* kInterfaceKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn\\CardInterface";

// Each test stores values in the emulated registry, calls a getter with the smartcard extension,
// and reads the result from the reader extension that it points to. The registry is shared by the
// whole process, so it is emptied before and after every test.
class RegistryConfig : public ::testing::Test {
protected:
    void SetUp() override {
        host::registry::clear();
        // None of the expected values is 0xEE or 0xEEEEEEEE, so a getter that returns without
        // writing its field is caught, even where the default is 0.
        std::memset(reader.get(), 0xEE, sizeof(READER_EXTENSION));  // every field has a stale value
        smartcard.ReaderExtension = reader.get();
    }
    void TearDown() override { host::registry::clear(); }

    // Holds only a plain pointer to the reader extension; the unique_ptr below owns the memory.
    SMARTCARD_EXTENSION smartcard{};
    std::unique_ptr<READER_EXTENSION> reader = std::make_unique<READER_EXTENSION>();
};

// One row ties a registry value to the getter that reads it and to the field it fills, so the
// tests can run over all of them with the same code.
struct Getter {
    const char* value;
    const char* key;
    std::function<void(PSMARTCARD_EXTENSION)> get;
    // Widens the field to ULONG, whatever its own width, so that a single comparison suits byte
    // and 32-bit fields alike.
    std::function<ULONG(const READER_EXTENSION&)> field;
};

// MhzRequired is not in the table because its getter fills an array of flags, not one field; it is
// tested separately.
const Getter kGetters[] = {
    {"Default", kInterfaceKey, BV_GetCardInterface, [](auto& r) { return ULONG(r.dwCardInterface); }},
    {"CLKSource", kKey, BV_GetCLKSource, [](auto& r) { return ULONG(r.bClkSource); }},
    {"DisableSynchronousCards", kKey, BV_GetDisableSynchronousCards,
     [](auto& r) { return ULONG(r.bDisableSynchronousCards); }},
    {"PowerUpSynchronousFirst", kKey, BV_GetPowerUpSynchronousFirst,
     [](auto& r) { return ULONG(r.bPowerUpSynchronousFirst); }},
    {"NoClassCheck", kKey, BV_GetNoClassCheck, [](auto& r) { return ULONG(r.bNoClassCheck); }},
    {"GuardTime", kKey, BV_GetGuardTime, [](auto& r) { return ULONG(r.bGuardTime); }},
    {"TA1", kKey, BV_GetTA1, [](auto& r) { return ULONG(r.bTA1); }},
    {"ForcePPS", kKey, BV_GetForcePPS, [](auto& r) { return ULONG(r.bForcePPS); }},
    {"PowerUpOrder", kKey, BV_GetPowerUpOrder, [](auto& r) { return ULONG(r.dwPowerUpOrder); }},
    {"WI", kKey, BV_GetWI, [](auto& r) { return ULONG(r.bWI); }},
    {"SyncPowerUpTypes", kKey, BV_GetSyncPowerUpTypes, [](auto& r) { return ULONG(r.bSyncPowerUpTypes); }},
    {"PreferedProtocolT0", kKey, BV_GetPreferedProtocolT0, [](auto& r) { return ULONG(r.bPreferedProtocolT0); }},
    {"TransmitDelay", kKey, BV_GetTransmitDelay, [](auto& r) { return ULONG(r.dwTransmitDelay); }},
    {"ProductionTest", kKey, BV_GetProductionTest, [](auto& r) { return ULONG(r.bProductionTest); }},
};

const Getter& getter(const char* value) {
    for (const auto& g : kGetters)
        if (std::strcmp(g.value, value) == 0) return g;
    // A misspelt name in a case table ends the test with an exception carrying that name, so no
    // case is silently skipped.
    throw std::logic_error(value);
}

TEST_F(RegistryConfig, WithoutAnyKeyEveryFieldTakesItsDefault) {
    for (const auto& g : kGetters) {
        g.get(&smartcard);
        EXPECT_EQ(g.field(*reader), 0u) << g.value;
    }
    // The flags also start out stale, so this shows that they are cleared when the value is
    // absent.
    BV_GetMhzRequired(&smartcard);
    for (UCHAR flag : reader->abMhzRequired) EXPECT_EQ(flag, 0);
}

TEST_F(RegistryConfig, ValuesAreValidatedAndNarrowed) {
    struct Case {
        const char* value;
        ULONG stored;
        ULONG expected;
    };
    // Some values are checked at full width and others are cut down first. CLKSource 0x110 gives 0
    // although its low byte is the accepted 0x10, while GuardTime 0x105 keeps its low byte and
    // gives 5. PowerUpOrder keeps twelve bits, so 0x1531 becomes 0x531 and 0x1000 becomes 0.
    // SyncPowerUpTypes keeps bit 0, so 3 gives 1 and 2 gives 0.
    const Case cases[] = {
        {"Default", 1, 1},
        {"Default", 2, 2},
        {"Default", 3, 0},
        {"CLKSource", 1, 0},
        {"CLKSource", 16, 0x10},
        {"CLKSource", 0x110, 0},
        {"DisableSynchronousCards", 1, 1},
        {"DisableSynchronousCards", 2, 0},
        {"PowerUpSynchronousFirst", 1, 1},
        {"PowerUpSynchronousFirst", 0x101, 0},
        {"NoClassCheck", 1, 1},
        {"GuardTime", 0x100, 0},
        {"GuardTime", 0x105, 5},
        {"TA1", 0x1FF, 0xFF},
        {"TA1", 0x96, 0x96},
        {"ForcePPS", 0x95, 0x95},
        {"PowerUpOrder", 0x1000, 0},
        {"PowerUpOrder", 0x500, 0x500},
        {"PowerUpOrder", 0x1531, 0x531},
        {"WI", 0x10A, 0x0A},
        {"SyncPowerUpTypes", 3, 1},
        {"SyncPowerUpTypes", 2, 0},
        {"PreferedProtocolT0", 1, 1},
        {"PreferedProtocolT0", 2, 0},
        {"TransmitDelay", 0, 0},
        {"TransmitDelay", 250, 250},
        {"TransmitDelay", 0xFFFFFFFF, 0},  // counts as absent
        {"GuardTime", 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " = 0x" << std::hex << c.stored);
        const Getter& g = getter(c.value);
        host::registry::clear();
        ASSERT_TRUE(host::registry::setDword(g.key, c.value, c.stored));
        // Made stale again for each case, or the result of the previous case could pass for this
        // one, as with two successive cases that both expect 0.
        std::memset(reader.get(), 0xEE, sizeof(READER_EXTENSION));
        g.get(&smartcard);
        EXPECT_EQ(g.field(*reader), c.expected);
    }
}

TEST_F(RegistryConfig, MhzRequiredAcceptsExactValuesOnly) {
    struct Case {
        ULONG stored;
        // Index of the one flag that must be set.
        int flag;  // -1: none
    };
    // 0x134 has the low byte of the accepted 0x34 but selects nothing, so the value is compared
    // before any narrowing. 40 and 64 are decimal: 64 is 0x40 and selects flag 2.
    for (const Case c : {Case{0x34, 0}, Case{0x37, 1}, Case{64, 2}, Case{0x60, 3}, Case{0x69, 4}, Case{0x80, 5},
                         Case{40, -1}, Case{0x134, -1}}) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(host::registry::setDword(kKey, "MhzRequired", c.stored));
        // All six flags start set, so the getter has to clear the five that do not match, or all
        // six for an unknown value.
        std::memset(reader->abMhzRequired, 1, 6);  // flags of an earlier read
        BV_GetMhzRequired(&smartcard);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(reader->abMhzRequired[i], i == c.flag ? 1 : 0) << i;
    }
}

TEST_F(RegistryConfig, AValueOfAnotherTypeGivesTheDefault) {
    ASSERT_TRUE(host::registry::setString(kKey, "GuardTime", "12"));
    // The data begins with 0x96, a TA1 that would be accepted as a DWORD. A getter that ignored
    // the type would return it in place of 0.
    ASSERT_TRUE(host::registry::setBinary(kKey, "TA1", std::vector<std::uint8_t>{0x96, 0, 0, 0, 0, 0, 0, 0}));
    BV_GetGuardTime(&smartcard);
    BV_GetTA1(&smartcard);
    EXPECT_EQ(reader->bGuardTime, 0);
    EXPECT_EQ(reader->bTA1, 0);
}

TEST_F(RegistryConfig, ProductionTestResetsItsErrorCode) {
    // 2 does not switch the test mode on, so no error code may be written. This comes before the
    // case with 1, which creates the value.
    ASSERT_TRUE(host::registry::setDword(kKey, "ProductionTest", 2));
    BV_GetProductionTest(&smartcard);
    EXPECT_FALSE(host::registry::readValue(kKey, "ProductionTestErrorCode").has_value());

    ASSERT_TRUE(host::registry::setDword(kKey, "ProductionTest", 1));
    BV_GetProductionTest(&smartcard);
    EXPECT_EQ(reader->bProductionTest, 1);
    const auto written = host::registry::readValue(kKey, "ProductionTestErrorCode");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->type, static_cast<std::uint32_t>(REG_DWORD));
    // A DWORD of zero, stored as four bytes.
    EXPECT_EQ(written->data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(RegistryConfig, NoWriteAtRaisedIrql) {
    KIRQL old;
    // Registry access is only allowed at PASSIVE_LEVEL. At DISPATCH_LEVEL the function has to skip
    // the write, and it still reports success.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(BV_WriteProductionTestErrorCode(&smartcard, 0), STATUS_SUCCESS);
    // The old level is restored before the registry is read back.
    KeLowerIrql(old);
    EXPECT_FALSE(host::registry::readValue(kKey, "ProductionTestErrorCode").has_value());
}

}  // namespace
