#!/usr/bin/python3
"""Poll cycle of tavik-app's wired M-Bus channel: 20 meters read by secondary
address on a simulated 2400 baud line (tests/blackbox/mbus_sim.py on a
pseudo-terminal; every frame costs its transmission time at 2400 baud).

Run by hand as root (not part of CI). It re-runs itself in a private network namespace (port 5080 stays private).

Printed: the measured cycle time (median of N back-to-back cycles with
pollInterval 0), the bound the baud rate sets (every byte of the cycle at
11 bits / 2400 bit/s) and their ratio; and the bound with the waits the line
discipline itself requires (100 ms quiet gap before each send after a reply,
200 ms between meter reads) and the meters' turnaround, with the ratio to that.
"""
import os
import statistics
import sys
import time

import bench_args

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

METERS = 20
BAUD = 2400
# Ten records a meter: a typical heat meter reply of 70 bytes.
PAGE = ("04 06 D2 04 00 00 0C 13 78 56 34 12 02 5A 5E 01 02 5E 2C 01 02 61 32 00 "
        "04 2B 10 27 00 00 04 3B 13 01 00 00 04 6D 05 0E 07 33 44 06 10 04 00 00 42 6C 07 33")


def inner(build, cycles):
    os.environ["TAVIK_BUILD_DIR"] = build
    from access_fixtures import Running, account, make_workdir
    from mbus_sim import Line, Meter

    ids = ["%08d" % (10000001 + i) for i in range(METERS)]
    line = Line([Meter(i, pages=[PAGE], medium=0x04) for i in ids], baud=BAUD, turnaround=0.011)
    admin = ("admin", "admin-password")
    data = {"mbus": {"conf": {"line": {"port": line.path, "baudRate": BAUD, "pollInterval": 0,
                                       "meters": {i: {} for i in ids}}}}}
    try:
        with Running(make_workdir([account("u-00000000000000a1", *admin)], data=data), admin=admin) as r:
            def tx():
                status, bus = r.admin.json("GET", "/api/mbus/status/line/bus")
                return bus.get("txCount", 0) if status == 200 and bus else 0

            marks = []
            seen = tx()
            deadline = time.monotonic() + 60 * (cycles + 2)
            while len(marks) < cycles + 1 and time.monotonic() < deadline:
                now = tx()
                if now != seen and now % METERS == 0:
                    with line.lock:
                        marks.append((time.monotonic(), line.rx_bytes, line.tx_bytes, now))
                    seen = now
                time.sleep(0.01)
            if len(marks) < cycles + 1:
                raise SystemExit("cycles did not complete: %r" % marks)
            assert marks[-1][3] - marks[0][3] == METERS * cycles, marks
    finally:
        line.close()

    spans = [b[0] - a[0] for a, b in zip(marks, marks[1:])]
    byte_counts = [(b[1] - a[1]) + (b[2] - a[2]) for a, b in zip(marks, marks[1:])]
    measured = statistics.median(spans)
    per_cycle_bytes = statistics.median(byte_counts)
    bound = per_cycle_bytes * 11.0 / BAUD
    # Per meter the select and the REQ_UD2 each follow a reply by the quiet
    # gap (100 ms); the SND_NKE that starts a read follows the 200 ms pacing,
    # which covers its gap, except for the cycle's first read. Each of the
    # three replies comes after the simulated meter's 11 ms turnaround.
    required = bound + METERS * 2 * 0.100 + (METERS - 1) * 0.200 + 0.100 + METERS * 3 * 0.011
    print("| figure | value |\n|---|---:|")
    print("| meters | %d |" % METERS)
    print("| bytes on the line per cycle | %d |" % per_cycle_bytes)
    print("| cycle time measured (median of %d) | %.3f s |" % (cycles, measured))
    print("| bound of the baud rate alone | %.3f s |" % bound)
    print("| ratio measured / baud bound | %.2f |" % (measured / bound))
    print("| bound with quiet gaps, read pacing and meter turnaround | %.3f s |" % required)
    print("| ratio measured / that bound | %.2f |" % (measured / required))


def main():
    args = bench_args.option_in_netns(__file__, __doc__, "root (network namespace), tavik-app in BUILD_DIR.", "--cycles",
                                      int, 3, "back-to-back poll cycles measured (default 3)")
    inner(args.build, args.cycles)


if __name__ == "__main__":
    main()
