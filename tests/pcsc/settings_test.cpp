// The PC/SC handler's settings from the device name, and what the driver's statuses mean to
// the daemon.
#include <gtest/gtest.h>

#include <ntddk.h>

#include "device_name.h"
#include "reader_channel.h"

namespace {

using vk7310::pcsc::Outcome;
using vk7310::pcsc::parseDeviceName;
using vk7310::pcsc::RequestKind;

TEST(PcscDeviceName, SettingsAndTheirDefaults) {
    // Rows share the defaults: no card, one reader, unit 0, no control path. Units count from 0,
    // so readers=10 with unit=9 is the highest pair. Empty settings, as in ";card=default;;" or
    // after a trailing ';', are skipped.
    const struct {
        const char* name;
        const char* card;
        unsigned readers;
        unsigned unit;
        const char* control;
        // The last two members have defaults, so a row that does not concern them can stop after
        // the control path.
        const char* pcap = "";
        // Wire time is on unless the name turns it off, and wiretime=on gives the same result as
        // leaving it out.
        bool wireTime = true;
    } cases[] = {
        {"vk7310", "", 1, 0, ""},
        {"vk7310:", "", 1, 0, ""},
        {"vk7310:card=t1-class-ab", "t1-class-ab", 1, 0, ""},
        {"vk7310:card=/etc/vk7310/my card.json;readers=3;unit=2", "/etc/vk7310/my card.json", 3, 2, ""},
        {"vk7310:readers=10;unit=9;", "", 10, 9, ""},
        {"vk7310:;card=default;;", "default", 1, 0, ""},
        {"vk7310:control=/run/me/vk.sock;card=default", "default", 1, 0, "/run/me/vk.sock"},
        {"vk7310:control=none", "", 1, 0, "none"},
        {"vk7310:card=default:wiretime=off", "default", 1, 0, "", "", false},
        {"vk7310:wiretime=on", "", 1, 0, "", "", true},
        // As the daemon's configuration lets a DEVICENAME be written: ':' between settings, or quoted.
        {"vk7310:card=t0-class-abc:readers=3:unit=1", "t0-class-abc", 3, 1, ""},
        {"\"vk7310:card=default;readers=2\"", "default", 2, 0, ""},
        {"vk7310:card=default:pcap=/var/log/vk7310/reader.pcap", "default", 1, 0, "", "/var/log/vk7310/reader.pcap"},
        {"vk7310:pcap=/tmp/x.pcap;control=none", "", 1, 0, "none", "/tmp/x.pcap"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseDeviceName(c.name);
        // This has to be an ASSERT, because the lines below dereference the settings. The first
        // name refused therefore ends the test, with the parser's reason in the message.
        ASSERT_TRUE(parsed.settings) << c.name << ": " << parsed.error;
        EXPECT_EQ(parsed.settings->card, c.card) << c.name;
        EXPECT_EQ(parsed.settings->readers, c.readers) << c.name;
        EXPECT_EQ(parsed.settings->unit, c.unit) << c.name;
        EXPECT_EQ(parsed.settings->control, c.control) << c.name;
        EXPECT_EQ(parsed.settings->pcap, c.pcap) << c.name;
        EXPECT_EQ(parsed.settings->wireTime, c.wireTime) << c.name;
    }
}

TEST(PcscDeviceName, BadNamesSayWhatIsWrong) {
    // Each error is only a fragment that the message must contain, so wording around it may
    // change. A lone opening quote is not stripped, and the name then fails the prefix check. A
    // number must be the whole value: "2x" is refused, and twenty digits are reported as bad
    // rather than wrapped into range. The unit is checked against the reader count even when that
    // is the default, so unit=1 alone fails against 1 reader.
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"", "does not begin with vk7310"},
        {"/dev/ttyS0", "does not begin with vk7310"},
        {"vk7310x", "settings follow a ':'"},
        {"vk7310:card", "is not key=value"},
        {"vk7310:card=", "names no profile"},
        {"vk7310:colour=red", "unknown setting 'colour'"},
        {"vk7310:card=a;card=b", "given twice"},
        {"vk7310:card=a:card=b", "given twice"},
        {"\"vk7310:card=a", "does not begin with vk7310"},
        {"vk7310:readers=0", "bad readers='0' (1 to 10)"},
        {"vk7310:readers=11", "bad readers='11'"},
        {"vk7310:readers=2x", "bad readers='2x'"},
        {"vk7310:readers=-1", "bad readers='-1'"},
        {"vk7310:readers=99999999999999999999", "bad readers="},
        {"vk7310:unit=1", "unit=1 is not one of the 1 reader"},
        {"vk7310:readers=2;unit=2", "unit=2 is not one of the 2 readers"},
        {"vk7310:control=vk.sock", "control='vk.sock' is not an absolute path (or none)"},
        {"vk7310:control=", "control='' is not an absolute path"},
        {"vk7310:control=/a;control=/b", "given twice"},
        {"vk7310:pcap=reader.pcap", "pcap='reader.pcap' is not an absolute path"},
        {"vk7310:pcap=", "pcap='' is not an absolute path"},
        {"vk7310:pcap=/a.pcap:pcap=/b.pcap", "given twice"},
        {"vk7310:wiretime=no", "wiretime='no' is not on or off"},
        {"vk7310:wiretime=", "wiretime='' is not on or off"},
        {"vk7310:wiretime=off:wiretime=on", "given twice"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseDeviceName(c.name);
        // A refused name yields no settings at all, even when some of its parts were good:
        // "card=a;card=b" does not keep the first card.
        EXPECT_FALSE(parsed.settings) << c.name;
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.name << ": " << parsed.error;
    }
}

TEST(PcscOutcome, DriverStatusesByRequest) {
    // The same status can mean different things by request. STATUS_INVALID_DEVICE_REQUEST is
    // ProtocolRefused for a protocol, UnknownAttribute for an attribute and CommunicationError for
    // Any. STATUS_UNRECOGNIZED_MEDIA is PowerActionFailed for power but CommunicationError for a
    // protocol. STATUS_NO_MEDIA stays NoCard for Any, Power and Attribute, so a missing card is
    // not hidden behind the kind of request.
    const struct {
        NTSTATUS status;
        RequestKind kind;
        Outcome outcome;
    } cases[] = {
        {STATUS_SUCCESS, RequestKind::Any, Outcome::Success},
        {STATUS_NO_MEDIA, RequestKind::Any, Outcome::NoCard},
        {STATUS_NO_MEDIA, RequestKind::Power, Outcome::NoCard},
        {STATUS_IO_TIMEOUT, RequestKind::Any, Outcome::Timeout},
        {STATUS_NOT_SUPPORTED, RequestKind::Any, Outcome::NotSupported},
        {STATUS_BUFFER_TOO_SMALL, RequestKind::Any, Outcome::BufferTooSmall},
        {STATUS_BUFFER_OVERFLOW, RequestKind::Any, Outcome::BufferTooSmall},
        {STATUS_DELETE_PENDING, RequestKind::Any, Outcome::NoSuchDevice},
        // A refusal is the protocol's only when a protocol was asked for.
        {STATUS_INVALID_DEVICE_REQUEST, RequestKind::Protocol, Outcome::ProtocolRefused},
        {STATUS_INVALID_DEVICE_REQUEST, RequestKind::Any, Outcome::CommunicationError},
        {STATUS_UNRECOGNIZED_MEDIA, RequestKind::Power, Outcome::PowerActionFailed},
        {STATUS_INVALID_DEVICE_REQUEST, RequestKind::Attribute, Outcome::UnknownAttribute},
        {STATUS_NOT_SUPPORTED, RequestKind::Attribute, Outcome::UnknownAttribute},
        {STATUS_NO_MEDIA, RequestKind::Attribute, Outcome::NoCard},
        {STATUS_UNRECOGNIZED_MEDIA, RequestKind::Protocol, Outcome::CommunicationError},
        {STATUS_DEVICE_PROTOCOL_ERROR, RequestKind::Any, Outcome::CommunicationError},
        {STATUS_INVALID_DEVICE_STATE, RequestKind::Any, Outcome::CommunicationError},
        {STATUS_CANCELLED, RequestKind::Any, Outcome::CommunicationError},
        {STATUS_UNSUCCESSFUL, RequestKind::Power, Outcome::CommunicationError},
    };
    for (const auto& c : cases) {
        // The kind is cast because a scoped enumeration has no stream output. The status prints in
        // hexadecimal, the form in which NTSTATUS values are usually listed.
        EXPECT_EQ(vk7310::pcsc::outcomeOf(c.status, c.kind), c.outcome)
            << std::hex << c.status << " " << static_cast<int>(c.kind);
    }
}

}  // namespace
