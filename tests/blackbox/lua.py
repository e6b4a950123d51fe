"""tavik-app end to end with Lua rules in its data file: subscriptions, timers,
the sys functions, the run-time guard, scripts that loop or allocate without
end, a script that fails at start-up, both engines; and the Lua interpreter
of the system as a peer for the standard libraries a rule keeps."""
import os
import shutil
import subprocess
import sys
import time

from access_fixtures import account, legacy_digest
from tavik import App, Case, Http, Workdir, get, patch, wait_until, wait_value

case = Case()
PASSWORD = "lua-admin"

RULES = [
    # Fast engine: subscribe, sys.get/keys/set, JSON both ways.
    {"id": 1, "name": "mirror", "enabled": True, "conf": {"type": "lua", "settings": {"factor": 3}, "script": """
        rule.subscribe('/l/in', function(path, new, old)
            sys.set('/l/out', {path = path, new = new * rule.settings.factor, old = old,
                               keys = sys.keys('/l/obj'), obj = sys.get('/l/obj')})
            local text = sys.json_encode(sys.json_decode('[1,null,{"a":null,"b":[]}]'))
            sys.set('/l/json', text)
        end)
    """}},
    # Timers: a one-shot and a periodic one that cancels itself.
    {"id": 2, "enabled": True, "conf": {"type": "lua", "script": """
        local n = 0
        rule.setTimeout(function() sys.set('/l/once', true) end, 10)
        local id
        id = rule.setInterval(function()
            n = n + 1
            sys.set('/l/ticks', n)
            if n == 3 then
                sys.set('/l/cleared', rule.clearTimer(id))
                -- Due after two more ticks, had the clear failed: a barrier for the test.
                rule.setTimeout(function() sys.set('/l/after_ticks', true) end, 150)
            end
        end, 60)
    """}},
    # A callback that loops for ever, one that allocates without end (in large
    # pieces, so that the cap comes long before the time limit on a loaded machine;
    # the pieces repeat a long string, as string.rep copies once per repetition).
    {"id": 3, "enabled": True, "conf": {"type": "lua", "script": """
        rule.subscribe('/l/loop', function() while true do end end)
        rule.subscribe('/l/alloc', function()
            local t = {}
            local kib = string.rep('y', 1 << 10)
            for i = 1, 1e12 do t[i] = string.rep(kib, 1 << 6) .. i end
        end)
    """}},
    # Fails at start-up after starting a timer: rolled back.
    {"id": 4, "enabled": True, "conf": {"type": "lua", "script": """
        rule.setInterval(function() sys.set('/l/leak', true) end, 50)
        error('init fails')
    """}},
    # Slow engine: runs beside a busy fast engine.
    {"id": 5, "enabled": True, "conf": {"type": "lua", "slow": True, "script": """
        rule.subscribe('/l/slow', function(_, v) sys.set('/l/slow_out', v + 1) end)
    """}},
    {"id": 6, "enabled": True, "conf": {"type": "lua", "script": "while true do end"}},
    # The if-then "lua" action with the event.
    {"id": 7, "enabled": True, "conf": {"type": "ifThen", "ignoreLastValue": True, "if": [{"op": "change", "pointer": "/l/act"}],
        "then": [{"op": "lua", "value": "sys.set('/l/act_out', {ev.path, ev.value})"}]}},
]

DATA = {"l": {"obj": {"b": 2, "a": [1, None, 3]}}, "rules": {"conf": RULES}}


def users():
    return {"version": 2, "users": [account("u-00000000000000l1", "admin", legacySha256=legacy_digest("admin", PASSWORD))]}


class Running:
    def __init__(self, wd, listen_timeout=15.0, env=None):
        self.app = App(wd, env=env)
        self.app.wait_listening(timeout=listen_timeout)
        self.http = Http(basic=("admin", PASSWORD))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.app.kill()

    def expect_line(self, needle, timeout=5):
        assert self.app.out.wait_for(needle, timeout), "no line %r in:\n%s" % (needle, self.app.out.text())


@case.test
def lua_rules_in_the_data_file():
    wd = Workdir(data=DATA, users=users())
    try:
        with Running(wd) as r:
            r.expect_line('[rules] id[4] [rules] lua rule init failed: [string "rule[4]/lua"]:3: init fails')
            r.expect_line("[rules] id[6] [rules] lua rule init failed: init: execution timeout")
            r.expect_line("[rules] id[5] started, may run slowly")

            patch(r.http, "/l/in", 2)
            wait_value(r.http, "/l/out", {"path": "/l/in", "new": 6, "keys": ["a", "b"],
                       "obj": {"b": 2, "a": [1, None, 3]}}, 5.0, out=r.app.out)
            wait_value(r.http, "/l/json", '[1,null,{"b":[]}]', 5.0, out=r.app.out)
            patch(r.http, "/l/in", 4)
            wait_value(r.http, "/l/out", {"path": "/l/in", "new": 12, "old": 2, "keys": ["a", "b"],
                       "obj": {"b": 2, "a": [1, None, 3]}}, 5.0, out=r.app.out)

            wait_value(r.http, "/l/once", True, 5.0, out=r.app.out)
            wait_value(r.http, "/l/cleared", True, 5.0, out=r.app.out)
            # The timers of one engine fire in deadline order.
            wait_value(r.http, "/l/after_ticks", True, 5.0, out=r.app.out)
            assert get(r.http, "/l/ticks") == 3
            assert get(r.http, "/l/leak") is None

            # The guard ends an endless callback; the slow engine answers meanwhile.
            patch(r.http, "/l/loop", 1)
            patch(r.http, "/l/slow", 1)
            wait_value(r.http, "/l/slow_out", 2, 5.0, out=r.app.out)
            r.expect_line("[rules] id[3] [rules] lua callback: callback: execution timeout")
            patch(r.http, "/l/alloc", 1)
            r.expect_line("[rules] id[3] [rules] lua callback: not enough memory")

            # The engine lives on.
            patch(r.http, "/l/act", "go")
            wait_value(r.http, "/l/act_out", ["/l/act", "go"], 5.0, out=r.app.out)
            patch(r.http, "/l/in", 5)
            wait_value(r.http, "/l/out", {"path": "/l/in", "new": 15, "old": 4, "keys": ["a", "b"],
                       "obj": {"b": 2, "a": [1, None, 3]}}, 5.0, out=r.app.out)
    finally:
        wd.cleanup()


# Work inside one library call meets the run's limit: a rule whose top level
# never returns from table.move still lets the program start, and an if-then
# action frozen the same way holds the change dispatcher only until its limit,
# so a write to an unrelated path is answered and its subscriber runs.
FROZEN_MOVE = "table.move({}, 1, math.maxinteger // 2, 2)"
FROZEN_FIND = "string.find(string.rep('a', 40), string.rep('a*', 12) .. 'b')"


@case.test
def a_script_frozen_in_a_library_call_stops_at_its_limit():
    rules = [
        {"id": 1, "enabled": True, "conf": {"type": "lua", "script": FROZEN_MOVE}},
        {"id": 2, "enabled": True, "conf": {"type": "lua", "script": """
            rule.subscribe('/h/cb', function() %s end)
            rule.subscribe('/h/other', function(_, v) sys.set('/h/seen', v) end)
        """ % FROZEN_FIND}},
        {"id": 3, "enabled": True, "conf": {"type": "ifThen", "ignoreLastValue": True,
                                            "if": [{"op": "change", "pointer": "/h/act"}],
                                            "then": [{"op": "lua", "value": FROZEN_MOVE}]}},
    ]
    wd = Workdir(data={"rules": {"conf": rules}}, users=users())
    try:
        with Running(wd) as r:
            r.expect_line("init: execution timeout")
            patch(r.http, "/h/cb", 1)
            start = time.monotonic()
            patch(r.http, "/h/act", 1)
            patch(r.http, "/h/other", 7)
            wait_value(r.http, "/h/seen", 7, 5.0, out=r.app.out)
            assert time.monotonic() - start < 5, time.monotonic() - start
            r.expect_line("then[0]: execution timeout")
            r.expect_line("[rules] id[2] [rules] lua callback: [string \"rule[2]/lua\"]:2: callback: execution timeout")
    finally:
        wd.cleanup()


# A message handler that never returns is stopped like any other code, in
# both engines: at the top level (the program still starts), in a callback
# and in an if-then action; each time-out is logged and both engines go on.
HANDLER_LOOP = "xpcall(function() error('x') end, function() while true do end end)"


@case.test
def a_message_handler_that_loops_stops_at_its_limit():
    rules = [
        {"id": 1, "enabled": True, "conf": {"type": "lua", "script": HANDLER_LOOP}},
        {"id": 2, "enabled": True, "conf": {"type": "lua", "slow": True, "script": HANDLER_LOOP}},
        {"id": 3, "enabled": True, "conf": {"type": "lua", "script": """
            rule.subscribe('/x/fast', function() %s end)
            rule.subscribe('/x/fast_in', function(_, v) sys.set('/x/fast_out', v) end)
        """ % HANDLER_LOOP}},
        {"id": 4, "enabled": True, "conf": {"type": "lua", "slow": True, "script": """
            rule.subscribe('/x/slow', function() %s end)
            rule.subscribe('/x/slow_in', function(_, v) sys.set('/x/slow_out', v) end)
        """ % HANDLER_LOOP}},
        {"id": 5, "enabled": True, "conf": {"type": "ifThen", "ignoreLastValue": True,
                                            "if": [{"op": "change", "pointer": "/x/act"}],
                                            "then": [{"op": "lua", "value": HANDLER_LOOP}]}},
    ]
    wd = Workdir(data={"rules": {"conf": rules}}, users=users())
    try:
        # The slow engine's start-up limit is 12 s, the fast one's 2 s.
        with Running(wd, listen_timeout=60.0) as r:
            r.expect_line("[rules] id[1] [rules] lua rule init failed: init: execution timeout")
            r.expect_line("[rules] id[2] [rules] lua rule init failed: init: execution timeout")
            for path in ["/x/fast", "/x/slow", "/x/act"]:
                patch(r.http, path, 1)
            r.expect_line("[rules] id[3] [rules] lua callback: callback: execution timeout", 30)
            r.expect_line("[rules] id[4] [rules] lua callback: callback: execution timeout", 30)
            r.expect_line("then[0]: execution timeout", 30)
            patch(r.http, "/x/fast_in", 2)
            patch(r.http, "/x/slow_in", 3)
            wait_value(r.http, "/x/fast_out", 2, 10.0, out=r.app.out)
            wait_value(r.http, "/x/slow_out", 3, 10.0, out=r.app.out)
    finally:
        wd.cleanup()


# Timers whose callbacks never end, one in its body and one in xpcall's
# message handler, beside a fast rule that copies a value: the guard stops
# each run, the runaway rules are stopped after a few such runs in a row and
# say so, and the copy follows the changes.
@case.test
def runaway_timers_do_not_take_the_fast_engine():
    rules = [
        {"id": 1, "name": "spin", "enabled": True, "conf": {"type": "lua", "script": """
            rule.setInterval(function() while true do end end, 200)
        """}},
        {"id": 2, "name": "spin-handler", "enabled": True, "conf": {"type": "lua", "script": """
            rule.setInterval(function()
                xpcall(function() while true do end end, function() while true do end end)
            end, 200)
        """}},
        {"id": 3, "enabled": True, "conf": {"type": "lua", "script": """
            rule.subscribe('/g/in', function(_, v) sys.set('/g/out', v) end)
        """}},
    ]
    wd = Workdir(data={"rules": {"conf": rules}}, users=users())
    try:
        with Running(wd) as r:
            # Both runaways at work: the guard has stopped two runs of each.
            for rule_id in (1, 2):
                line = "[rules] id[%d] [rules] lua callback: callback: execution timeout" % rule_id
                wait_until(lambda: r.app.out.text().count(line) >= 2, 20, "two stopped runs of rule %d" % rule_id)
            followed = 0
            for i in range(1, 9):
                patch(r.http, "/g/in", i)
                deadline = time.monotonic() + 2.0
                while time.monotonic() < deadline:
                    if get(r.http, "/g/out", None) == i:
                        followed += 1
                        break
                    time.sleep(0.02)
            assert followed >= 6, "followed %d of 8 changes within 2 s:\n%s" % (followed, r.app.out.text())
            reason = "its callbacks ran into the 600 ms time limit 3 times in a row"
            for rule_id, name in [(1, "spin"), (2, "spin-handler")]:
                r.expect_line("[rules] id[%d] [rules] lua rule '%s' stopped: %s" % (rule_id, name, reason), 10)
                wait_value(r.http, "/rules/status/%d/stopped" % rule_id, reason, 5.0, out=r.app.out)
            status, errors = r.http.json("GET", "/tavik/errors?src=rules")
            assert status == 200, (status, errors)
            stops = [e for e in errors if "stopped: " + reason in str(e)]
            assert len(stops) == 2, errors
    finally:
        wd.cleanup()


def thread_ids(pid, name):
    ids = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == name:
                    ids.append(int(tid))
        except OSError:
            pass
    return ids


# A rule that needs about 300 ms of CPU a second, well inside the 600 ms
# guard, while two other processes share its one core: the guard cuts its
# runs (the core gives it a third of its time), the rule is stopped for a
# pause, and once the core is free again it runs again and says so.
@case.test
def a_rule_on_a_busy_core_runs_again():
    rules = [{"id": 1, "name": "heavy", "enabled": True, "conf": {"type": "lua", "script": """
        local n = 0
        rule.setInterval(function()
            local t = os.clock()
            while os.clock() - t < 0.3 do end
            n = n + 1
            sys.set('/g/done', n)
        end, 1000)
    """}}]
    wd = Workdir(data={"rules": {"conf": rules}}, users=users())
    busy = []
    try:
        with Running(wd, env={"TAVIK_LUA_PAUSE_MS": "2000"}) as r:
            cores = os.sched_getaffinity(0)
            core = max(cores)
            [worker] = thread_ids(r.app.proc.pid, "lua-rules")
            os.sched_setaffinity(worker, {core})
            spin = "import os\nos.sched_setaffinity(0, {%d})\nwhile True: pass\n" % core
            busy = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(2)]
            stopped = "[rules] id[1] [rules] lua rule 'heavy' stopped: its callbacks ran into the 600 ms time limit"
            r.expect_line(stopped, 30)
            wait_value(r.http, "/rules/status/1/stopped",
                       "its callbacks ran into the 600 ms time limit 3 times in a row", 5.0, out=r.app.out)
            for p in busy:
                p.kill()
                p.wait()
            busy = []
            os.sched_setaffinity(worker, cores)
            done = get(r.http, "/g/done", None) or 0
            r.expect_line("[rules] id[1] [rules] lua rule 'heavy' runs again after a pause of 2 s", 30)
            wait_until(lambda: (get(r.http, "/g/done", None) or 0) > done, 20, "a run finished after the pause")
            assert get(r.http, "/rules/status/1/stopped", None) is None
    finally:
        for p in busy:
            p.kill()
            p.wait()
        wd.cleanup()


# The system's Lua interpreter and a rule agree on the standard libraries a
# rule keeps.
@case.test
def standard_libraries_agree_with_the_interpreter():
    lua = shutil.which("lua5.4")
    assert lua, "lua5.4 not installed"
    expr = ('string.format("%5.2f|%q|%x", 3.14159, "a\\nb", 255) .. "|" .. table.concat({1, 2, 3}, ",") .. "|" '
            '.. tostring(math.maxinteger) .. "|" .. utf8.char(8364, 72) .. "|" .. ("x"):rep(3, "-") .. "|" '
            '.. tostring(7 // 2) .. tostring(7 / 2) .. "|" .. select("#", string.find("hello", "l+")) .. "|" '
            '.. os.date("!%Y-%m-%d", 0)')
    want = subprocess.run([lua, "-e", "io.write(%s)" % expr], capture_output=True, text=True, check=True).stdout
    rules = [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": "sys.set('/peer', %s)" % expr}}]
    wd = Workdir(data={"rules": {"conf": rules}}, users=users())
    try:
        with Running(wd) as r:
            wait_value(r.http, "/peer", want, 5.0, out=r.app.out)
    finally:
        wd.cleanup()


case.run()
