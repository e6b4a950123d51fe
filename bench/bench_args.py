"""Command lines of the benchmark scripts: each answers --help with its usage,
what it measures (the script's own docstring) and what it needs."""
import argparse
import os
import subprocess
import sys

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


def count_in_netns(doc, needs, name, default, help):
    """The command line [BUILD_DIR] [COUNT] of the scripts that run the program
    as the black-box harness does: parses it, points the harness at the build
    (TAVIK_BUILD_DIR) and re-runs the script once in a network namespace of its
    own. Returns COUNT (named `name`) inside the namespace."""
    p = parser(doc, needs)
    p.add_argument(name, metavar=name.upper(), nargs="?", type=int, default=default, help=help)
    args = p.parse_args()
    os.environ["TAVIK_BUILD_DIR"] = args.build
    if os.environ.get("TAVIK_BENCH_IN_NETNS") != "1":
        os.environ["TAVIK_BENCH_IN_NETNS"] = "1"
        sys.exit(subprocess.call([os.path.join(ROOT, "tests", "harness", "netns-run"), sys.executable, *sys.argv]))
    return getattr(args, name)


def require(path, what):
    """Ends the script with one line when `path` (a program or a folder the run
    needs) is missing, naming what makes it: better than a traceback minutes in."""
    if not os.path.exists(path):
        sys.exit("%s: %s is missing (%s)" % (os.path.basename(sys.argv[0]), path, what))


def rerun_in_netns(script, args, why="the network namespace needs it"):
    """Runs `script` again with --inner and `args`, in a network namespace of
    its own (only loopback up), and exits with its status."""
    if os.geteuid() != 0:
        raise SystemExit("run as root: " + why)
    cmd = [os.path.join(ROOT, "tests", "harness", "netns-run"), sys.executable, os.path.abspath(script), "--inner",
           *args]
    sys.exit(subprocess.run(cmd).returncode)


def option_in_netns(script, doc, needs, flag, kind, default, help):
    """The command line [BUILD_DIR] [FLAG N] of a script that measures the
    program inside a network namespace of its own: parses it, and outside the
    namespace runs the script again inside one (see rerun_in_netns). Returns
    the parsed arguments inside."""
    ap = parser(doc, needs)
    ap.add_argument(flag, metavar="N", type=kind, default=default, help=help)
    args = ap.parse_args()
    if not args.inner:
        rerun_in_netns(script, [args.build, flag, str(getattr(args, flag.lstrip("-").replace("-", "_")))])
    return args
