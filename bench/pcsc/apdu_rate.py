#!/usr/bin/python3
"""APDUs per second through the PC/SC daemon with pyscard: the loop of pcsc_apdu_rate, with
the same options and the same line of key=value pairs (client=pyscard). It calls pyscard's
thin layer over the client library (smartcard.scard), so what it adds to the C client's figure
is Python's own cost per call.

    apdu_rate.py [--reader NAME] [--protocol T0|T1] [--count N] [--warmup N] [--apdu HEX]
                 [--sw HEX] [--wait SECONDS]
"""
import argparse
import math
import sys
import time

from smartcard.scard import (SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
                             SCARD_RESET_CARD, SCARD_S_SUCCESS, SCARD_SCOPE_SYSTEM,
                             SCARD_SHARE_SHARED, SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE,
                             SCardConnect, SCardDisconnect, SCardEstablishContext,
                             SCardGetErrorMessage, SCardGetStatusChange, SCardListReaders,
                             SCardReleaseContext, SCardTransmit)


def hex_bytes(text):
    try:
        return list(bytes.fromhex(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not whole bytes of hex")


def count(lowest):
    def parse(text):
        if not text.isdigit() or int(text) < lowest:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number of at least {lowest}")
        return int(text)
    return parse


def options():
    p = argparse.ArgumentParser(description="APDUs per second through the PC/SC daemon")
    p.add_argument("--reader")
    p.add_argument("--protocol", choices=("T0", "T1"), default="T1")
    p.add_argument("--count", type=count(1), default=10000)
    p.add_argument("--warmup", type=count(0), default=100)
    p.add_argument("--apdu", type=hex_bytes, default=hex_bytes("00 A4 00 0C 02 3F 00"))
    p.add_argument("--sw", type=hex_bytes, default=hex_bytes("9000"))
    p.add_argument("--wait", type=count(1), default=10)
    o = p.parse_args()
    if len(o.apdu) < 4 or len(o.apdu) > 261:
        p.error("--apdu takes 4 to 261 bytes")
    if len(o.sw) != 2:
        p.error("--sw takes two bytes")
    return o


def die(what, rv=None):
    detail = f": {SCardGetErrorMessage(rv)} (0x{rv & 0xFFFFFFFF:08X})" if rv is not None else ""
    print(f"apdu_rate.py: {what}{detail}", file=sys.stderr)
    sys.exit(1)


def await_card(context, o):
    """The reader's name once it is listed with a card in it, within o.wait seconds."""
    deadline = time.monotonic() + o.wait
    while True:
        rv, names = SCardListReaders(context, [])
        found = [n for n in (names if rv == SCARD_S_SUCCESS else []) if o.reader in (None, n)]
        if found:
            rv, states = SCardGetStatusChange(context, 0, [(found[0], SCARD_STATE_UNAWARE)])
            if rv == SCARD_S_SUCCESS and states[0][1] & SCARD_STATE_PRESENT:
                return found[0]
        if time.monotonic() >= deadline:
            die(f"no reader{' ' + repr(o.reader) if o.reader else ''} with a card within {o.wait} s")
        time.sleep(0.05)


def percentile(ordered, share):
    rank = min(len(ordered), max(1, math.ceil(share * len(ordered))))
    return ordered[rank - 1]


def main():
    o = options()
    rv, context = SCardEstablishContext(SCARD_SCOPE_SYSTEM)
    if rv != SCARD_S_SUCCESS:
        die("SCardEstablishContext", rv)
    reader = await_card(context, o)
    asked = SCARD_PROTOCOL_T0 if o.protocol == "T0" else SCARD_PROTOCOL_T1
    rv, card, _ = SCardConnect(context, reader, SCARD_SHARE_SHARED, asked)
    if rv != SCARD_S_SUCCESS:
        die("SCardConnect", rv)
    pci = SCARD_PCI_T0 if o.protocol == "T0" else SCARD_PCI_T1
    apdu, sw = o.apdu, o.sw

    def exchange(index):
        rv, answer = SCardTransmit(card, pci, apdu)
        if rv != SCARD_S_SUCCESS:
            die(f"SCardTransmit {index}", rv)
        if answer[-2:] != sw:
            die(f"answer {index} is {bytes(answer).hex()}, not ending in {bytes(sw).hex()}")

    for i in range(o.warmup):
        exchange(i)
    latency = []
    clock = time.perf_counter
    start = clock()
    for i in range(o.count):
        before = clock()
        exchange(o.warmup + i)
        latency.append(clock() - before)
    seconds = clock() - start
    SCardDisconnect(card, SCARD_RESET_CARD)
    SCardReleaseContext(context)
    latency.sort()
    print(f'client=pyscard reader="{reader}" protocol={o.protocol} count={o.count} seconds={seconds:.6f} '
          f"apdus_per_s={o.count / seconds:.1f} p50_us={percentile(latency, 0.50) * 1e6:.1f} "
          f"p90_us={percentile(latency, 0.90) * 1e6:.1f} p99_us={percentile(latency, 0.99) * 1e6:.1f} "
          f"max_us={latency[-1] * 1e6:.1f}")


if __name__ == "__main__":
    main()
