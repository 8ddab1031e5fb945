// The library's T=0 functions: which commands SmartcardT0Request lets through and the TPDU it
// builds for each, and SmartcardT0Reply handing the card's answer back after the header.
#include <gtest/gtest.h>
#include <smclib.h>

#include <cstring>
#include <string>
#include <vector>

#include "smclib_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

// The left operand is taken by value, so the result grows in a copy and constants such as
// `kHeader` stay as they are.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These eight bytes go ahead of each command, and a successful reply must begin with the same
// eight. They are not part of the TPDU.
const Bytes kHeader = {0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};

// Holds a reader's record together with the buffers its extension points into. The extension keeps
// raw pointers to `request_` and `information_`, so the object has to live until the library call
// has returned.
class T0 {
public:
    T0() {
        EXPECT_EQ(record_.status, STATUS_SUCCESS);
        e().IoRequest.Information = &information_;
    }
    SMARTCARD_EXTENSION& e() { return record_.extension; }

    // `hidden` trailing bytes are left out of RequestBufferLength, as the driver does for Le.
    void command(const Bytes& apdu, ULONG hidden = 0) {
        // The bytes are kept in a member because RequestBuffer is a bare pointer. A local vector
        // would be gone before SmartcardT0Request reads it.
        request_ = kHeader + apdu;
        e().IoRequest.RequestBuffer = request_.data();
        // The hidden bytes stay in memory just past the stated length. For the case 4 row with
        // `hidden` 1 the request holds 8 + 8 = 16 bytes and the length says 15, so Le must come
        // out as 0 and not as the 256 of the row before it.
        e().IoRequest.RequestBufferLength = static_cast<ULONG>(request_.size()) - hidden;
    }
    Bytes built() const {
        const SMARTCARD_REQUEST& out = record_.extension.SmartcardRequest;
        return Bytes(out.Buffer, out.Buffer + out.BufferLength);
    }

    // Starts at a value no reply here would give, so a test can tell "left alone" from "set to 0".
    ULONG information_ = 0xDEAD;

private:
    smctest::Record record_;
    Bytes request_;
};

TEST(SmartcardT0, EachCaseIsCheckedAndBuiltAsItsTpdu) {
    Bytes lc255 = {0x00, 0xD6, 0x00, 0x00, 0xFF};
    // Pads the five header bytes with 255 data bytes, which matches the Lc of 0xFF and makes 260
    // bytes in all.
    lc255.resize(5 + 255, 0x5A);
    const struct {
        const char* name;
        Bytes apdu;
        ULONG hidden;
        NTSTATUS status;
        Bytes tpdu;
        ULONG lc, le;
    } cases[] = {
        {"case 1 gets P3 = 0", {0x00, 0x70, 0x00, 0x00}, 0, STATUS_SUCCESS, {0x00, 0x70, 0x00, 0x00, 0x00}, 0, 0},
        {"case 2", {0x00, 0xB0, 0x00, 0x00, 0x10}, 0, STATUS_SUCCESS, {0x00, 0xB0, 0x00, 0x00, 0x10}, 0, 16},
        {"case 2 with Le 0 asks for 256", {0x00, 0xB0, 0x00, 0x00, 0x00}, 0, STATUS_SUCCESS,
         {0x00, 0xB0, 0x00, 0x00, 0x00}, 0, 256},
        {"case 3", {0x00, 0xD6, 0x00, 0x00, 0x02, 0x11, 0x22}, 0, STATUS_SUCCESS,
         {0x00, 0xD6, 0x00, 0x00, 0x02, 0x11, 0x22}, 2, 0},
        {"case 3 with the largest Lc", lc255, 0, STATUS_SUCCESS, lc255, 255, 0},
        {"case 4 drops Le", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, 0, STATUS_SUCCESS,
         {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 2, 256},
        {"case 4 as the driver shows it, without Le", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, 1,
         STATUS_SUCCESS, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 2, 0},
        {"no command at all", {}, 0, STATUS_INVALID_PARAMETER, {}, 0, 0},
        {"less than a command header", {0x00, 0xA4, 0x04}, 0, STATUS_INVALID_PARAMETER, {}, 0, 0},
        {"an extended case 2", {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, STATUS_INVALID_PARAMETER, {}, 0, 0},
        {"an extended case 3", {0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11}, 0, STATUS_INVALID_PARAMETER, {}, 0,
         0},
        {"Lc above the data", {0x00, 0xD6, 0x00, 0x00, 0x03, 0x11, 0x22}, 0, STATUS_INVALID_PARAMETER, {}, 0, 0},
        {"data beyond Lc and Le", {0x00, 0xD6, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33}, 0, STATUS_INVALID_PARAMETER, {},
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        T0 t0;
        t0.command(c.apdu, c.hidden);
        // Both fields start out wrong, so a row that expects 0 passes only if the request really
        // wrote the 0.
        t0.e().T0.Lc = t0.e().T0.Le = 0xBAD;
        // The TPDU is appended at BufferLength, so it has to be 0 here for `built()` to return the
        // TPDU alone. On a refused command it must still be 0, which is what the empty `tpdu` of
        // those rows checks.
        t0.e().SmartcardRequest.BufferLength = 0;
        EXPECT_EQ(SmartcardT0Request(&t0.e()), c.status);
        EXPECT_EQ(t0.built(), c.tpdu);
        if (c.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(t0.e().T0.Lc, c.lc);
        EXPECT_EQ(t0.e().T0.Le, c.le);
    }
    T0 t0;
    t0.e().IoRequest.RequestBuffer = nullptr;
    // The length would be enough for a header and a command, so the null pointer is the one thing
    // left to refuse.
    t0.e().IoRequest.RequestBufferLength = 20;
    EXPECT_EQ(SmartcardT0Request(&t0.e()), STATUS_INVALID_PARAMETER) << "no request buffer";
}

// The TPDU goes after what the driver put in SmartcardRequest, and only if it fits.
TEST(SmartcardT0, TheTpduIsAppendedWithinTheRequestBuffer) {
    const Bytes case3 = {0x00, 0xD6, 0x00, 0x00, 0x02, 0x11, 0x22};
    const struct {
        // The TPDU takes 7 bytes. 9/2 leaves exactly 7 and 8/2 leaves 6. In 4/5 the length is
        // already above the size, where an unsigned size minus length would wrap round to a huge
        // amount of room.
        ULONG size, length;
        NTSTATUS status;
    } cases[] = {
        {100, 2, STATUS_SUCCESS}, {9, 2, STATUS_SUCCESS}, {8, 2, STATUS_BUFFER_TOO_SMALL},
        {6, 0, STATUS_BUFFER_TOO_SMALL}, {4, 5, STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.length));
        T0 t0;
        t0.command(case3);
        SMARTCARD_REQUEST& out = t0.e().SmartcardRequest;
        // A known filling serves twice: as the driver's prefix below `length`, and as the guard
        // byte at index `size`.
        std::memset(out.Buffer, 0x77, 288);
        out.BufferSize = c.size;
        out.BufferLength = c.length;
        EXPECT_EQ(SmartcardT0Request(&t0.e()), c.status);
        EXPECT_EQ(out.Buffer[c.size], 0x77) << "nothing past BufferSize";
        if (c.status != STATUS_SUCCESS) {
            // A refused request must leave the driver's prefix with its length unchanged.
            EXPECT_EQ(out.BufferLength, c.length);
            continue;
        }
        EXPECT_EQ(t0.built(), Bytes(c.length, 0x77) + case3);
    }
}

TEST(SmartcardT0, TheReplyIsTheHeaderAndTheCardsAnswer) {
    const struct {
        const char* name;
        Bytes answer;
        std::size_t replySize;
        NTSTATUS status;
        ULONG information;
    } cases[] = {
        {"data and status word", {0x01, 0x02, 0x90, 0x00}, 12, STATUS_SUCCESS, 12},
        {"one byte short", {0x01, 0x02, 0x90, 0x00}, 11, STATUS_BUFFER_TOO_SMALL, 0},
        {"no status word", {0x90}, 64, STATUS_DEVICE_PROTOCOL_ERROR, 0xDEAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        T0 t0;
        t0.command({0x00, 0xB0, 0x00, 0x00, 0x02});
        Bytes reply(c.replySize, 0xEE);
        t0.e().IoRequest.ReplyBuffer = reply.data();
        t0.e().IoRequest.ReplyBufferLength = static_cast<ULONG>(reply.size());
        std::memcpy(t0.e().SmartcardReply.Buffer, c.answer.data(), c.answer.size());
        t0.e().SmartcardReply.BufferLength = static_cast<ULONG>(c.answer.size());
        EXPECT_EQ(SmartcardT0Reply(&t0.e()), c.status);
        // Success counts header and answer, 8 + 4 = 12. A reply buffer that is too small gives 0,
        // while an answer without a full status word leaves the 0xDEAD in place.
        EXPECT_EQ(t0.information_, c.information);
        if (c.status == STATUS_SUCCESS) {
            // Compares the whole buffer, which works because the successful row sizes it to
            // exactly 12 bytes. A larger one would keep its 0xEE tail and fail here.
            EXPECT_EQ(reply, kHeader + c.answer);
        }
    }
}

}  // namespace
