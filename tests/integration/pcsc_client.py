#!/usr/bin/python3
"""A PC/SC client of the emulated reader through the daemon, with pyscard.

    pcsc_client.py READER_NAME CARD

CARD is the profile the reader's device name put in the slot: t1-class-ab (T=0 and T=1),
t0-class-abc (T=0 only) or empty. For each protocol the card offers it connects in that
protocol alone, walks the card application's files and checks every status word; a protocol
the card does not offer must be refused, and an empty slot must refuse a connection.
Prints one line per check and exits non-zero if any failed.
"""
import sys

from smartcard.CardConnection import CardConnection
from smartcard.Exceptions import CardConnectionException, NoCardException
from smartcard.System import readers
from smartcard.scard import (SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_STATE_EMPTY,
                             SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE, SCardEstablishContext,
                             SCardGetStatusChange, SCardReleaseContext)

from client_checks import check, hexs, verdict

DF_NAME = "F0 76 6B 37 33 31 30 01"
PIN = "31 32 33 34"


def text(s):
    return s.encode().hex()


def fill(pattern, start, count):
    data = bytes.fromhex(pattern)
    return bytes(data[(start + i) % len(data)] for i in range(count)).hex()


CARDS = {
    "t1-class-ab": {
        "atr": "3B 94 18 80 B1 FE 45 1F 03 54 31 41 42 7C",
        "protocols": ("T0", "T1"),
        "readme": text("A file read from a T=1 card, selected by its identifier."),
        "big_file": True,
    },
    "t0-class-abc": {
        "atr": "3B 85 80 1F 07 54 30 41 42 43 39",
        "protocols": ("T0",),
        "readme": text("A file read from a T=0 card, selected by its identifier."),
        "big_file": False,
    },
}

PROTOCOLS = {"T0": CardConnection.T0_protocol, "T1": CardConnection.T1_protocol}

def steps(card):
    """(what, APDU, expected data as hex or None for any, expected status word)."""
    table = [
        ("select the MF, its FCP", "00 A4 00 00 02 3F 00", None, "9000"),
        ("select EF 2F00 without an answer", "00 A4 00 0C 02 2F 00", "", "9000"),
        ("read EF 2F00 whole", "00 B0 00 00 00", card["readme"], "9000"),
        ("read EF 2F00 from offset 2", "00 B0 00 02 04", card["readme"][4:12], "9000"),
        ("read past the end of EF 2F00", "00 B0 01 00 01", "", "6B00"),
        ("select a file that does not exist", "00 A4 00 0C 02 2F 01", "", "6A82"),
        ("select the DF by its name", "00 A4 04 0C 08 " + DF_NAME, "", "9000"),
        ("read 16 bytes of EF 6F01 by its SFI", "00 B0 81 10 10", fill("000102030405060708090A0B0C0D0E0F", 16, 16), "9000"),
        ("read record 2 of EF 6F02 by its SFI", "00 B2 02 14 00", text("Record 2       "), "9000"),
        ("read record 4 of EF 6F02", "00 B2 04 14 00", "", "6A83"),
        ("select EF 6F03", "00 A4 00 0C 02 6F 03", "", "9000"),
        ("read EF 6F03 before the PIN", "00 B0 00 00 00", "", "6982"),
        ("verify a wrong PIN", "00 20 00 81 04 31 32 33 35", "", "63C2"),
        ("verify the PIN", "00 20 00 81 04 " + PIN, "", "9000"),
        ("read EF 6F03 after the PIN", "00 B0 00 00 00", text("PIN-guarded data"), "9000"),
        ("an instruction the card does not know", "00 FE 00 00", "", "6D00"),
    ]
    if card["big_file"]:
        # 256 bytes and the status word are more than one block of the card's IFSC (T=1) and
        # more than one procedure byte's worth (T=0).
        table.append(("select EF E000 of the MF", "00 A4 00 0C 02 E0 00", "", "9000"))
        table.append(("read 256 bytes of EF E000", "00 B0 00 00 00", fill("54504455", 0, 256), "9000"))
    return table


def run_steps(connection, label, card):
    for what, apdu, data, sw in steps(card):
        try:
            reply, sw1, sw2 = connection.transmit(list(bytes.fromhex(apdu)))
        except CardConnectionException as error:
            check(f"{label}: {what}", False, f"transmit failed: {error}")
            continue
        got_sw = f"{sw1:02X}{sw2:02X}"
        ok = got_sw == sw and (data is None or hexs(reply) == data.lower())
        check(f"{label}: {what}", ok, f"got {hexs(reply)} {got_sw}, wanted {data} {sw}")


def find_reader(name):
    for reader in readers():
        if str(reader) == name:
            return reader
    return None


def slot_state(name):
    _, context = SCardEstablishContext(SCARD_SCOPE_USER)
    try:
        rv, states = SCardGetStatusChange(context, 5000, [(name, SCARD_STATE_UNAWARE)])
        if rv != SCARD_S_SUCCESS:
            return None, b""
        _, state, atr = states[0]
        return state, bytes(atr)
    finally:
        SCardReleaseContext(context)


def unpower(reader):
    """The daemon keeps the protocol a card was given while the card stays powered, and refuses
    a connection in another one: an earlier client that left the card powered (as opensc-tool
    does) would decide the protocol. pyscard's disconnect powers the card down."""
    connection = reader.createConnection()
    connection.connect()
    connection.disconnect()


def card_session(reader, name, card):
    state, atr = slot_state(name)
    check("the slot holds a card", state is not None and bool(state & SCARD_STATE_PRESENT), f"state {state}")
    check("the slot's ATR is the card's", atr.hex() == card["atr"].replace(" ", "").lower(), atr.hex())
    for protocol in ("T0", "T1"):
        unpower(reader)
        connection = reader.createConnection()
        offered = protocol in card["protocols"]
        try:
            connection.connect(protocol=PROTOCOLS[protocol])
        except CardConnectionException as error:
            check(f"{protocol}: connect" if offered else f"{protocol}: refused (the card does not offer it)",
                  not offered, f"refused: {error}")
            continue
        if not offered:
            check(f"{protocol}: connect refused (the card does not offer it)", False, "connected")
            connection.disconnect()
            continue
        check(f"{protocol}: connect, protocol in use", connection.getProtocol() == PROTOCOLS[protocol],
              f"protocol {connection.getProtocol()}")
        run_steps(connection, protocol, card)
        connection.disconnect()


def empty_session(reader, name):
    state, atr = slot_state(name)
    check("the slot is empty", state is not None and bool(state & SCARD_STATE_EMPTY), f"state {state}")
    connection = reader.createConnection()
    try:
        connection.connect()
    except (NoCardException, CardConnectionException):
        check("connect refused without a card", True)
        return
    check("connect refused without a card", False, "connected")
    connection.disconnect()


def main():
    if len(sys.argv) != 3 or (sys.argv[2] not in CARDS and sys.argv[2] != "empty"):
        print(__doc__, file=sys.stderr)
        return 2
    name, card = sys.argv[1], sys.argv[2]
    reader = find_reader(name)
    check(f"reader '{name}' listed", reader is not None, f"readers: {[str(r) for r in readers()]}")
    if reader is None:
        return 1
    if card == "empty":
        empty_session(reader, name)
    else:
        card_session(reader, name, CARDS[card])
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
