"""What the integration clients share: one line per check, and the run's verdict.

    from client_checks import check, hexs, verdict
"""

failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (": " + detail if detail and not ok else ""))
    if not ok:
        failures.append(what)


def hexs(data):
    return bytes(data).hex()


def verdict():
    """Prints the count of failed checks and gives the process's exit status."""
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed")
    return 1 if failures else 0
