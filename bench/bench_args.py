"""Command lines of the benchmark scripts: each answers --help with its usage,
what it measures (the script's own docstring) and what it needs."""
import argparse
import os

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DEFAULT_BUILD = os.path.join(ROOT, "build", "native")
# The core the pinned servers run on (bench/http_cpu.py, bench/patch_memory.py).
BENCH_CPU_HELP = "TAVIK_BENCH_CPU names the core the servers are pinned to (default 0)."


def parser(doc, needs, builds="?"):
    """The script's parser: its docstring as the description, `needs` after the
    options. builds "?" takes one optional BUILD_DIR, "*" several (a column
    each), None none; every one defaults to build/native and is made absolute.
    --inner marks the script's own re-run inside its network namespace."""
    p = argparse.ArgumentParser(description=doc, epilog="Needs: " + needs,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    if builds:
        p.add_argument("build", metavar="BUILD_DIR", nargs=builds, type=os.path.abspath,
                       default=DEFAULT_BUILD if builds == "?" else [DEFAULT_BUILD],
                       help="the build folder (default build/native)")
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    return p
