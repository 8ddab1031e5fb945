#!/usr/bin/python3
"""The daemon benchmark's table: the rows daemon_bench.sh measured (medians over its rounds,
with the range of the rates), the rows it did not run and why, and the ratios against the
answer-at-once handler (the median of each round's own ratio, the two rows having run one
after the other) and the virtual reader.

    daemon_table.py RESULTS NOTES QUOTED_VPCD_RATE

RESULTS has one line of key=value pairs per row, round, client and protocol (a value may be
quoted); NOTES one line per row not run, with its reason in not_run.
"""
import shlex
import statistics
import sys

GOAL_OF_LIMIT = 0.90  # of the answer-at-once handler's rate
GOAL_OVER_VIRTUAL = 100  # times the virtual reader's rate
LIMIT = "answer-at-once"


def records(path):
    with open(path) as f:
        return [dict(word.split("=", 1) for word in shlex.split(line)) for line in f if line.strip()]


def grouped(measured):
    """(row, client, protocol) -> {round: record}, in the order the rows first ran."""
    groups = {}
    for r in measured:
        groups.setdefault((r["row"], r["client"], r["protocol"]), {})[r["round"]] = r
    return groups


def median(rounds, key):
    return statistics.median(float(r[key]) for r in rounds.values())


def cpu_per_apdu(rounds):
    """The daemon's CPU time per APDU over all rounds: one round is too short for its ticks."""
    return sum(float(r["daemon_cpu_us"]) for r in rounds.values()) / sum(int(r["count"]) for r in rounds.values())


def verdict(value, goal):
    return f"goal >= {goal:g}: {'met' if value >= goal else 'NOT met'}"


def print_rates(groups, skipped):
    print(f"{'row':<15} {'client':<8} {'proto':<5} {'APDUs/s':>9} {'range':>17} {'p50 us':>8} {'p99 us':>8} "
          f"{'daemon CPU us/APDU':>19} {'rounds':>6}")
    for (row, client, protocol), rounds in groups.items():
        rates = [float(r["apdus_per_s"]) for r in rounds.values()]
        spread = f"{min(rates):.0f}-{max(rates):.0f}"
        print(f"{row:<15} {client:<8} {protocol:<5} {statistics.median(rates):>9.1f} {spread:>17} "
              f"{median(rounds, 'p50_us'):>8.1f} {median(rounds, 'p99_us'):>8.1f} "
              f"{cpu_per_apdu(rounds):>19.1f} {len(rates):>6}")
    for r in skipped:
        print(f"{r['row']:<15} not run: {r['not_run']}")


def print_ratios(groups, quoted):
    print()
    print("ratios, same client and protocol:")
    for (row, client, protocol), rounds in groups.items():
        limit = groups.get((LIMIT, client, protocol))
        if not row.startswith("ours") or not limit:
            continue
        per_round = [float(r["apdus_per_s"]) / float(limit[k]["apdus_per_s"]) for k, r in rounds.items() if k in limit]
        if not per_round:
            continue
        value = statistics.median(per_round)
        note = verdict(value, GOAL_OF_LIMIT) if row == "ours" else "for information"
        print(f"  {row + ' / ' + LIMIT:<38} {client:<8} {protocol:<3} {value:8.2f}  "
              f"(rounds {min(per_round):.2f}-{max(per_round):.2f}; {note})")
    for (row, client, protocol), rounds in groups.items():
        if not row.startswith("ours"):
            continue
        value = median(rounds, "apdus_per_s") / quoted
        note = verdict(value, GOAL_OVER_VIRTUAL) if row == "ours" else "for information"
        print(f"  {row + f' / vpcd+vicc (QUOTED {quoted:g}/s)':<38} {client:<8} {protocol:<3} {value:8.1f}x ({note})")


def main():
    measured, skipped, quoted = records(sys.argv[1]), records(sys.argv[2]), float(sys.argv[3])
    print()
    groups = grouped(measured)
    print_rates(groups, skipped)
    print_ratios(groups, quoted)


if __name__ == "__main__":
    main()
