#!/usr/bin/python3
"""A PC/SC client of the emulated reader holding a remote card that vicc plays, with pyscard.

    remote_card_client.py READER_NAME VICC_PID

Waits for the card, checks its ATR against the one vicc's own ISO/IEC 7816-4 card makes,
exchanges APDUs with it through the daemon and our driver (selection, a file created and read,
PIN verification, challenges), then stops vicc and checks that the card is seen
to go. Prints one line per check and exits non-zero if any failed. Needs vicc's Python
package on PYTHONPATH (remote_card_session.sh puts it there).
"""
import os
import signal
import sys
import time

from smartcard.CardConnection import CardConnection
from smartcard.Exceptions import CardConnectionException, NoCardException
from smartcard.scard import (SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_STATE_EMPTY,
                             SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE, SCardEstablishContext,
                             SCardGetStatusChange, SCardReleaseContext)
from smartcard.System import readers
from virtualsmartcard.CardGenerator import CardGenerator
from virtualsmartcard.VirtualSmartcard import Iso7816OS

from client_checks import check, hexs, verdict

def apdu(text):
    return list(bytes.fromhex(text))


def wait_for(reader, wanted, seconds):
    """Whether the reader's state comes to hold `wanted` within `seconds`."""
    result, context = SCardEstablishContext(SCARD_SCOPE_USER)
    if result != SCARD_S_SUCCESS:
        return False
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            result, states = SCardGetStatusChange(context, 1000, [(reader, SCARD_STATE_UNAWARE)])
            if result == SCARD_S_SUCCESS and states[0][1] & wanted:
                return True
            time.sleep(0.2)
        return False
    finally:
        SCardReleaseContext(context)


def vicc_atr():
    mf, sam = CardGenerator("iso7816").getCard()
    return list(Iso7816OS(mf, sam).getATR())


def exchange(connection, what, command, sw, data=None):
    """Sends the command; the check holds if the status word is `sw` (None: any SW2) and the
    response data pass `data`."""
    response, sw1, sw2 = connection.transmit(apdu(command))
    ok = sw1 == sw[0] and sw[1] in (None, sw2) and (data is None or data(response))
    check(what, ok, "%s -> %s %02X %02X" % (command, hexs(response), sw1, sw2))
    return response


def session(name, vicc_pid):
    matching = [r for r in readers() if str(r) == name]
    check("the reader is listed", len(matching) == 1, str([str(r) for r in readers()]))
    if not matching:
        return
    check("vicc's card is seen to arrive", wait_for(name, SCARD_STATE_PRESENT, 15))
    connection = matching[0].createConnection()
    connection.connect(CardConnection.T1_protocol)
    atr = connection.getATR()
    check("the ATR is vicc's card's", atr == vicc_atr(), "%s, vicc makes %s" % (hexs(atr), hexs(vicc_atr())))

    exchange(connection, "SELECT of the MF", "00A4000C023F00", (0x90, 0x00))
    exchange(connection, "SELECT of a file there is not", "00A4020C02ABCD", (0x6A, 0x82))
    # A transparent EF of 16 bytes, 1234, made and read (vicc's card has an empty MF; it fails
    # on UPDATE BINARY, so the file holds the zeros it is made with).
    exchange(connection, "CREATE FILE of a transparent EF", "00E000000C620A820101830212348001" + "10", (0x90, 0x00))
    exchange(connection, "SELECT of the new EF", "00A4020C021234", (0x90, 0x00))
    exchange(connection, "READ BINARY of the whole EF", "00B0000010", (0x90, 0x00), lambda r: r == [0] * 16)
    exchange(connection, "READ BINARY from offset 12", "00B0000C04", (0x90, 0x00), lambda r: r == [0] * 4)
    exchange(connection, "VERIFY with a wrong PIN", "002000000439393939", (0x63, None))
    exchange(connection, "VERIFY with the card's PIN", "002000000431323334", (0x90, 0x00))
    first = exchange(connection, "GET CHALLENGE", "0084000008", (0x90, 0x00), lambda r: len(r) == 8)
    second = exchange(connection, "GET CHALLENGE again", "0084000008", (0x90, 0x00), lambda r: len(r) == 8)
    check("two challenges differ", first != second, hexs(first))

    os.kill(vicc_pid, signal.SIGTERM)
    check("vicc's card is seen to go when vicc stops", wait_for(name, SCARD_STATE_EMPTY, 15))
    try:
        connection.transmit(apdu("00A4000C023F00"))
        check("a command after the card went is refused", False, "it was answered")
    except (CardConnectionException, NoCardException):
        check("a command after the card went is refused", True)
    connection.disconnect()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    try:
        session(sys.argv[1], int(sys.argv[2]))
    except Exception as error:  # a client that dies names why, and the run fails
        check("the session ran to its end", False, "%s: %s" % (type(error).__name__, error))
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
