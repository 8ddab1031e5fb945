#!/usr/bin/python3
"""A pyscard client that changes the card under the daemon through the handler's control socket.

    pcsc_card_changes.py READER_NAME SOCKET TOOL DAEMON_LOG

The reader's device name put t1-class-ab in the slot and its control socket at SOCKET. With
TOOL (vk7310) the client takes the card out and puts t0-class-abc in, and waits (bounded) for
the daemon to report each change through SCardGetStatusChange; then it arms reader faults and
checks the exact error of SCardTransmit, the handler's outcome and the daemon's code for it in
DAEMON_LOG (the daemon's debug log, which it writes before it answers the client), and that
the reader works again once the faults are cleared. Prints one line per check and exits
non-zero if any failed.
"""
import subprocess
import sys
import time

from smartcard.scard import (SCARD_E_NO_SMARTCARD, SCARD_E_NOT_TRANSACTED, SCARD_LEAVE_CARD,
                             SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_SCOPE_USER,
                             SCARD_SHARE_SHARED, SCARD_STATE_CHANGED, SCARD_STATE_EMPTY,
                             SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE, SCARD_UNPOWER_CARD,
                             SCardConnect, SCardDisconnect, SCardEstablishContext,
                             SCardGetErrorMessage, SCardGetStatusChange, SCardReleaseContext,
                             SCardStatus, SCardTransmit)

from client_checks import check, verdict

T0_ATR = "3b85801f07543041424339"
SELECT_2F00 = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00]
# Card tracking looks every 500 ms and the daemon every 400 ms: far beyond a few looks of each.
CHANGE_PATIENCE_S = 15

# The daemon's codes (ifdhandler.h) as its log writes them.
IFD_COMMUNICATION_ERROR = 612
IFD_RESPONSE_TIMEOUT = 613

# A fault armed with TOOL, the handler's outcome for the transmit it spoils, the code the
# handler gives the daemon, and the error the daemon gives the client. The daemon gives one
# error for either code: the transmit did not happen.
FAULTS = [
    ("error ICC_MUTE", "time-out", IFD_RESPONSE_TIMEOUT, SCARD_E_NOT_TRANSACTED),
    ("error HW_ERROR", "communication error", IFD_COMMUNICATION_ERROR, SCARD_E_NOT_TRANSACTED),
    ("t1-edc 50", "communication error", IFD_COMMUNICATION_ERROR, SCARD_E_NOT_TRANSACTED),
]

def code(rv):
    return f"0x{rv & 0xFFFFFFFF:08X} ({SCardGetErrorMessage(rv)})"


class Control:
    def __init__(self, tool, socket):
        self.tool, self.socket = tool, socket

    def request(self, *words):
        run = subprocess.run([self.tool, "pcsc", *words, "--socket", self.socket], capture_output=True,
                             text=True, timeout=40)
        answer = (run.stdout + run.stderr).strip()
        check(f"vk7310 pcsc {' '.join(words)}", run.returncode == 0 and answer.startswith("ok"),
              f"exit {run.returncode}: {answer}")


class DaemonLog:
    """The lines the daemon logged since the last look."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def new_lines(self):
        with open(self.path, encoding="utf-8", errors="replace") as log:
            log.seek(self.seen)
            text = log.read()
            self.seen = log.tell()
        return text.splitlines()


def await_state(context, name, current, wanted):
    """The reader's state once it has a bit of `wanted`, or the last seen when the wait ran out."""
    deadline = time.monotonic() + CHANGE_PATIENCE_S
    state, atr = current, b""
    while True:
        left = int((deadline - time.monotonic()) * 1000)
        if left <= 0:
            return state, atr
        rv, states = SCardGetStatusChange(context, left, [(name, state & ~SCARD_STATE_CHANGED)])
        if rv != SCARD_S_SUCCESS:
            return state, atr
        _, state, atr = states[0]
        if state & wanted:
            return state, bytes(atr)


def removal_and_insertion(context, name, control):
    rv, states = SCardGetStatusChange(context, 0, [(name, SCARD_STATE_UNAWARE)])
    state = states[0][1] if rv == SCARD_S_SUCCESS else 0
    check("the entry's card is in the slot", bool(state & SCARD_STATE_PRESENT), f"state 0x{state:X}")

    control.request("remove")
    state, _ = await_state(context, name, state, SCARD_STATE_EMPTY)
    check("the daemon reports the removal", bool(state & SCARD_STATE_EMPTY), f"state 0x{state:X}")
    rv, _, _ = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0)
    check("a connect without a card fails with no smart card", rv == SCARD_E_NO_SMARTCARD, code(rv))

    control.request("insert", "t0-class-abc")
    state, atr = await_state(context, name, state, SCARD_STATE_PRESENT)
    check("the daemon reports the insertion", bool(state & SCARD_STATE_PRESENT), f"state 0x{state:X}")
    check("the reported ATR is the inserted card's", atr.hex() == T0_ATR, atr.hex())
    rv, card, protocol = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0)
    check("connect to the inserted card in T=0", rv == SCARD_S_SUCCESS and protocol == SCARD_PROTOCOL_T0,
          f"{code(rv)}, protocol {protocol}")
    if rv != SCARD_S_SUCCESS:
        return
    status = SCardStatus(card)
    check("the connection's ATR is the inserted card's", status[0] == SCARD_S_SUCCESS and
          bytes(status[4]).hex() == T0_ATR, str(status))
    rv, reply = SCardTransmit(card, protocol, SELECT_2F00)
    check("the inserted card answers", rv == SCARD_S_SUCCESS and reply == [0x90, 0x00], f"{code(rv)} {reply}")
    SCardDisconnect(card, SCARD_UNPOWER_CARD)


def transmit_ok(card, protocol, what):
    rv, reply = SCardTransmit(card, protocol, SELECT_2F00)
    check(what, rv == SCARD_S_SUCCESS and reply == [0x90, 0x00], f"{code(rv)} {reply}")


def faults(context, name, control, log):
    # A T=1 card again, so that the T=1 faults have a card to go with.
    control.request("remove")
    state, _ = await_state(context, name, 0, SCARD_STATE_EMPTY)
    control.request("insert", "t1-class-ab")
    state, _ = await_state(context, name, state, SCARD_STATE_PRESENT)
    rv, card, protocol = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    check("connect to the T=1 card", rv == SCARD_S_SUCCESS, code(rv))
    if rv != SCARD_S_SUCCESS:
        return
    for fault, outcome, ifd_code, error in FAULTS:
        control.request("fault", *fault.split())
        log.new_lines()
        rv, reply = SCardTransmit(card, protocol, SELECT_2F00)
        lines = log.new_lines()
        check(f"fault {fault}: transmit fails with {code(error)}", rv == error, f"{code(rv)} {reply}")
        check(f"fault {fault}: the handler's outcome is {outcome}",
              any(f"vk7310: transmit: {outcome} (" in line for line in lines), "\n".join(lines[-8:]))
        check(f"fault {fault}: the handler gives the daemon {ifd_code}",
              any(f"IFDTransmit() Card not transacted: {ifd_code}" in line for line in lines),
              "\n".join(lines[-8:]))
        control.request("fault", "clear")
        transmit_ok(card, protocol, f"fault {fault}: the reader works after fault clear")

    # Armed for good, a fault spoils every transmit until it is cleared.
    control.request("fault", "error", "HW_ERROR", "count=always")
    for attempt in (1, 2, 3):
        rv, _ = SCardTransmit(card, protocol, SELECT_2F00)
        check(f"fault armed for good: transmit {attempt} fails", rv == SCARD_E_NOT_TRANSACTED, code(rv))
    control.request("fault", "clear")
    transmit_ok(card, protocol, "fault armed for good: the reader works after fault clear")
    SCardDisconnect(card, SCARD_LEAVE_CARD)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    name, socket, tool, log_path = sys.argv[1:]
    control = Control(tool, socket)
    rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
    if rv != SCARD_S_SUCCESS:
        check("establish a context", False, code(rv))
        return 1
    try:
        removal_and_insertion(context, name, control)
        faults(context, name, control, DaemonLog(log_path))
    finally:
        SCardReleaseContext(context)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
