// The reader and card attributes of IOCTL_SMARTCARD_GET_ATTRIBUTE and _SET_ATTRIBUTE, as PC/SC
// names them, answered from the record the driver and the ATR filled.
//
// Input: the ULONG attribute id (for a set, followed by the value). Output: the value. Numbers
// are ULONGs, except ICC presence and ICC interface status, which PC/SC defines as one byte;
// strings are their bytes without a terminator. Times (BWT, CWT) are in microseconds, clocks
// in kHz. Attributes of the card in use need a card whose ATR has been taken in (state
// NEGOTIABLE or SPECIFIC). Ids the table does not know go to the driver's vendor callback.
// The only settable attribute is SCARD_ATTR_DEVICE_IN_USE (a ULONG the library keeps); a set of
// any other attribute the table knows is STATUS_NOT_SUPPORTED.
#include <smclib.h>

#include <algorithm>
#include <iterator>

#include "smclib/smclib_internal.h"

namespace {

struct Value {
    UCHAR bytes[MAXIMUM_ATR_BUFFER_LENGTH] = {};
    ULONG length = 0;

    NTSTATUS number(ULONG value) {
        RtlCopyMemory(bytes, &value, sizeof(value));
        length = sizeof(value);
        return STATUS_SUCCESS;
    }
    NTSTATUS byte(UCHAR value) {
        bytes[0] = value;
        length = 1;
        return STATUS_SUCCESS;
    }
    NTSTATUS string(const UCHAR* text, ULONG textLength) {
        length = std::min<ULONG>(textLength, sizeof(bytes));
        RtlCopyMemory(bytes, text, length);
        return STATUS_SUCCESS;
    }
};

enum class Needs { Nothing, ParsedAtr };

// card: the state, protocol and ATR as copied once for the request.
using Reader = NTSTATUS (*)(PSMARTCARD_EXTENSION extension, const smclib::CardSnapshot& card, Value* value);

struct Attribute {
    ULONG id;
    Needs needs;
    Reader read;
};

template <typename Text>
NTSTATUS readString(const Text& text, Value* value) {
    // The driver's Length may claim more than the record holds: never read past it.
    const ULONG length = std::min<ULONG>(text.Length, sizeof(text.Buffer));
    if (length == 0) return STATUS_NOT_SUPPORTED;  // the reader does not report it
    return value->string(text.Buffer, length);
}

NTSTATUS readIccPresence(PSMARTCARD_EXTENSION extension, const smclib::CardSnapshot& card, Value* value) {
    const ULONG state = card.state;
    // PC/SC: 0 not present, 1 present, 2 present and swallowed, 4 confiscated.
    if (extension->ReaderCapabilities.CardConfiscated) return value->byte(4);
    if (state <= SCARD_ABSENT) return value->byte(0);
    const bool swallows = (extension->ReaderCapabilities.MechProperties & SCARD_READER_SWALLOWS) != 0;
    if (state == SCARD_SWALLOWED || (state > SCARD_SWALLOWED && swallows)) return value->byte(2);
    return value->byte(1);
}

NTSTATUS readCurrentF(PSMARTCARD_EXTENSION extension, const smclib::CardSnapshot&, Value* value) {
    const UCHAR fl = extension->CardCapabilities.Fl;
    if (fl >= std::size(smclib::clockRateConversion)) return STATUS_INVALID_DEVICE_STATE;
    return value->number(smclib::clockRateConversion[fl].F);
}

NTSTATUS readCurrentD(PSMARTCARD_EXTENSION extension, const smclib::CardSnapshot&, Value* value) {
    const UCHAR dl = extension->CardCapabilities.Dl;
    if (dl >= std::size(smclib::bitRateAdjustment) || smclib::bitRateAdjustment[dl].DDivisor == 0)
        return STATUS_INVALID_DEVICE_STATE;
    return value->number(smclib::bitRateAdjustment[dl].DNumerator / smclib::bitRateAdjustment[dl].DDivisor);
}

NTSTATUS readAtr(PSMARTCARD_EXTENSION, const smclib::CardSnapshot& card, Value* value) {
    if (card.atrLength == 0) return STATUS_INVALID_DEVICE_STATE;
    return value->string(card.atr, card.atrLength);
}

#define NUMBER(expression)                                    \
    [](PSMARTCARD_EXTENSION e, const smclib::CardSnapshot&, Value* v) -> NTSTATUS { \
        return v->number(static_cast<ULONG>(expression));     \
    }

const Attribute kAttributes[] = {
    {SCARD_ATTR_VENDOR_NAME, Needs::Nothing,
     [](PSMARTCARD_EXTENSION e, const smclib::CardSnapshot&, Value* v) { return readString(e->VendorAttr.VendorName, v); }},
    {SCARD_ATTR_VENDOR_IFD_TYPE, Needs::Nothing,
     [](PSMARTCARD_EXTENSION e, const smclib::CardSnapshot&, Value* v) { return readString(e->VendorAttr.IfdType, v); }},
    {SCARD_ATTR_VENDOR_IFD_VERSION, Needs::Nothing,
     NUMBER(ULONG{e->VendorAttr.IfdVersion.VersionMajor} << 24 |
            ULONG{e->VendorAttr.IfdVersion.VersionMinor} << 16 | e->VendorAttr.IfdVersion.BuildNumber)},
    {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, Needs::Nothing,
     [](PSMARTCARD_EXTENSION e, const smclib::CardSnapshot&, Value* v) { return readString(e->VendorAttr.IfdSerialNo, v); }},
    // PC/SC: 0xDDDDCCCC, the channel type (the reader type bits) above the channel number.
    {SCARD_ATTR_CHANNEL_ID, Needs::Nothing,
     NUMBER(e->ReaderCapabilities.ReaderType << 16 | (e->ReaderCapabilities.Channel & 0xFFFF))},
    {SCARD_ATTR_PROTOCOL_TYPES, Needs::Nothing, NUMBER(e->ReaderCapabilities.SupportedProtocols)},
    {SCARD_ATTR_DEFAULT_CLK, Needs::Nothing, NUMBER(e->ReaderCapabilities.CLKFrequency.Default)},
    {SCARD_ATTR_MAX_CLK, Needs::Nothing, NUMBER(e->ReaderCapabilities.CLKFrequency.Max)},
    {SCARD_ATTR_DEFAULT_DATA_RATE, Needs::Nothing, NUMBER(e->ReaderCapabilities.DataRate.Default)},
    {SCARD_ATTR_MAX_DATA_RATE, Needs::Nothing, NUMBER(e->ReaderCapabilities.DataRate.Max)},
    {SCARD_ATTR_MAX_IFSD, Needs::Nothing, NUMBER(e->ReaderCapabilities.MaxIFSD)},
    {SCARD_ATTR_POWER_MGMT_SUPPORT, Needs::Nothing, NUMBER(e->ReaderCapabilities.PowerMgmtSupport)},
    {SCARD_ATTR_CHARACTERISTICS, Needs::Nothing, NUMBER(e->ReaderCapabilities.MechProperties)},
    // No protocol is in use until the card is in the specific state.
    {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, Needs::Nothing,
     [](PSMARTCARD_EXTENSION, const smclib::CardSnapshot& card, Value* v) {
         return v->number(card.state == SCARD_SPECIFIC ? card.protocol : SCARD_PROTOCOL_UNDEFINED);
     }},
    {SCARD_ATTR_CURRENT_CLK, Needs::ParsedAtr,
     NUMBER(e->CardCapabilities.PtsData.CLKFrequency ? e->CardCapabilities.PtsData.CLKFrequency
                                                     : e->ReaderCapabilities.CLKFrequency.Default)},
    {SCARD_ATTR_CURRENT_F, Needs::ParsedAtr, readCurrentF},
    {SCARD_ATTR_CURRENT_D, Needs::ParsedAtr, readCurrentD},
    {SCARD_ATTR_CURRENT_N, Needs::ParsedAtr, NUMBER(e->CardCapabilities.N)},
    {SCARD_ATTR_CURRENT_W, Needs::ParsedAtr, NUMBER(e->CardCapabilities.T0.WI)},
    {SCARD_ATTR_CURRENT_IFSC, Needs::ParsedAtr, NUMBER(e->T1.IFSC)},
    {SCARD_ATTR_CURRENT_IFSD, Needs::ParsedAtr, NUMBER(e->T1.IFSD)},
    {SCARD_ATTR_CURRENT_BWT, Needs::ParsedAtr, NUMBER(e->CardCapabilities.T1.BWT)},
    {SCARD_ATTR_CURRENT_CWT, Needs::ParsedAtr, NUMBER(e->CardCapabilities.T1.CWT)},
    {SCARD_ATTR_CURRENT_EBC_ENCODING, Needs::ParsedAtr, NUMBER(e->CardCapabilities.T1.EDC & 0x01)},
    {SCARD_ATTR_ICC_PRESENCE, Needs::Nothing, readIccPresence},
    // Contacts are active while the card is powered.
    {SCARD_ATTR_ICC_INTERFACE_STATUS, Needs::Nothing,
     [](PSMARTCARD_EXTENSION, const smclib::CardSnapshot& card, Value* v) {
         return v->byte(card.state >= SCARD_POWERED ? 1 : 0);
     }},
    {SCARD_ATTR_ATR_STRING, Needs::ParsedAtr, readAtr},
    {SCARD_ATTR_DEVICE_UNIT, Needs::Nothing, NUMBER(e->VendorAttr.UnitNo)},
    {SCARD_ATTR_DEVICE_IN_USE, Needs::Nothing, NUMBER(smclib::libraryState(e)->deviceInUse)},
};

#undef NUMBER

const Attribute* findAttribute(ULONG id) {
    for (const Attribute& attribute : kAttributes) {
        if (attribute.id == id) return &attribute;
    }
    return nullptr;
}

ULONG readUlong(const UCHAR* bytes) {
    ULONG value;
    RtlCopyMemory(&value, bytes, sizeof(value));
    return value;
}

NTSTATUS stateFor(PSMARTCARD_EXTENSION extension, Needs needs) {
    if (needs == Needs::Nothing) return STATUS_SUCCESS;
    return smclib::needState(extension, SCARD_NEGOTIABLE);
}

}  // namespace

namespace smclib {

NTSTATUS serveGetAttribute(Request& request) {
    if (request.inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    const ULONG id = readUlong(request.buffer);
    const Attribute* attribute = findAttribute(id);
    if (attribute == nullptr) return callDriver(request, RDF_IOCTL_VENDOR, id);
    NTSTATUS status = stateFor(request.extension, attribute->needs);
    if (!NT_SUCCESS(status)) return status;
    Value value;
    status = attribute->read(request.extension, cardSnapshot(request.extension), &value);
    if (!NT_SUCCESS(status)) return status;
    if (request.outputLength < value.length) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(request.buffer, value.bytes, value.length);
    request.information = value.length;
    return STATUS_SUCCESS;
}

NTSTATUS serveSetAttribute(Request& request) {
    if (request.inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    const ULONG id = readUlong(request.buffer);
    if (id == SCARD_ATTR_DEVICE_IN_USE) {
        if (request.inputLength < 2 * sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
        libraryState(request.extension)->deviceInUse = readUlong(request.buffer + sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    if (findAttribute(id) != nullptr) return STATUS_NOT_SUPPORTED;  // read-only
    return callDriver(request, RDF_IOCTL_VENDOR, id);
}

}  // namespace smclib
