"""tavik-app end to end: rules from the data file driven over PATCH /api (if-then
with expressions, switch-back, scripts, follow, virtual, pulse emitters), their
settings errors, and pulse emitters again after a restart."""
import time

from access_fixtures import account, legacy_digest
from tavik import App, Case, Http, Workdir, get, patch, wait_value

case = Case()
PASSWORD = "rules-admin"

HOSTILE = 'a",set("/h/pwned",1,true),"'

RULES = [
    {"id": 1, "enabled": True, "conf": {"type": "ifThen",
        "if": [{"op": "equal", "pointer": "/io/status/input1", "value": True}],
        "then": [
            {"op": "set", "pointer": "/io/status/output1", "value": "${/io/conf/level} * 2"},
            {"op": "set", "pointer": "/io/status/led", "value": True, "switchbackDurationMs": 300},
            {"op": "toggle", "pointer": "/io/status/flag"},
            {"op": "set", "pointer": "/io/status/bad", "value": "on"},
            {"op": "evalexpr", "value": "1, 2"},
            {"op": "lua", "value": "sys.set('/x', 1)"},
        ]}},
    {"id": 2, "enabled": True, "conf": {"type": "follow", "items": [
        {"followPath": "/a/src", "targetPath": "/a/dst"},
        {"followPath": "/a/src", "targetPath": "/persist"}]}},
    {"id": 3, "enabled": True, "conf": ["virtual", [["/v/real", "/v/alias"]]]},
    {"id": 4, "enabled": True, "conf": {"type": "pulseEmitter", "pulseInterval": 100}},
    {"id": 5, "enabled": True, "conf": {"type": "lua", "script": "x = 1"}},
    {"id": 6, "enabled": True, "conf": {"type": "ifThen", "ignoreLastValue": True,
        "if": [{"op": "change", "pointer": "/h/in"}],
        "then": [{"op": "set", "pointer": "/h/out", "value": "${/h/in}"},
                 {"op": "set", "pointer": "/s/out", "value": "run_script((false, ${/h/in}))"},
                 {"op": "evalexpr", "value": "run_script((true, \"in background\"))"}]}},
    {"id": 7, "enabled": True},
    {"id": 8, "enabled": True, "conf": {"type": "follow", "items": [{"followPath": "/a/src", "targetPath": "/a/eight"}]}},
    {"id": 8, "enabled": False, "conf": {"type": "pulseEmitter", "pulseInterval": 10}},
    {"id": 9, "enabled": False, "conf": {"type": "follow", "items": [{"followPath": "/a/src", "targetPath": "/a/nine"}]}},
    "not a rule",
    # Nothing but a barrier for the tests: its copy is made on the thread that
    # runs every rule's reaction to a change, after the reactions to earlier ones.
    {"id": 10, "enabled": True, "conf": {"type": "follow", "items": [{"followPath": "/sync/in", "targetPath": "/sync/out"}]}},
]

DATA = {
    "io": {"conf": {"level": 21}, "status": {"input1": False, "output1": 0, "led": False, "flag": False}},
    "rules": {"conf": RULES},
}


def users():
    return {"version": 2, "users": [account("u-00000000000000r1", "admin", legacySha256=legacy_digest("admin", PASSWORD))]}


class Running:
    def __init__(self, wd):
        self.wd = wd
        self.syncs = 0
        self.app = App(wd)
        self.app.wait_listening()
        self.http = Http(basic=("admin", PASSWORD))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.app.kill()

    def expect_line(self, needle):
        assert self.app.out.wait_for(needle, 5), "no line %r in:\n%s" % (needle, self.app.out.text())

    def settled(self):
        """Returns once the rules have reacted to every change made before."""
        self.syncs += 1
        patch(self.http, "/sync/in", self.syncs)
        wait_value(self.http, "/sync/out", self.syncs, 5.0, out=self.app.out)


# One program for the steps below; each step is reported on its own, so a
# failure early on does not hide the rest.
def start_rules():
    wd = Workdir(data=DATA, users=users())
    wd.stubs.add("tavik_app_script.sh", output="from script\n")
    try:
        return Running(wd)
    except Exception:
        wd.cleanup()
        raise


def stop_rules(r):
    r.app.kill()
    r.wd.cleanup()


rules = case.steps(start_rules, stop_rules)


@rules.test
def settings_errors_name_the_rule_and_the_rest_run():
    r = rules.fixture
    # Settings errors: logged with the rule id or the index; the rest run.
    r.expect_line("[rules] id[7] [rules] Failed to deserialize rule: missing field `conf`")
    r.expect_line("[rules] [rules] index[10]: Failed to deserialize rule: invalid type: string "
                  "\"not a rule\", expected struct Rule")
    r.expect_line("[rules] id[8] [rules] two rules share this id; neither is started")


@rules.test
def if_then_with_an_expression_switch_back_and_toggle():
    r = rules.fixture
    # If-then: expression with a placeholder, switch-back, toggle, the error lines.
    patch(r.http, "/io/status/input1", True)
    wait_value(r.http, "/io/status/output1", 42, 5.0, out=r.app.out)
    wait_value(r.http, "/io/status/flag", True, 5.0, out=r.app.out)
    # The LED's switch-back may already have come by now: its change line shows it was on.
    r.expect_line("changed:/io/status/led, old: false new: true")
    r.expect_line("[rules if-then] Error: then[3]: Failed to evaluate expression: unknown name 'on'")
    r.expect_line("[rules] id[1] then[4]: Failed to parse Eval Value")
    wait_value(r.http, "/x", 1, 5.0, out=r.app.out)
    wait_value(r.http, "/io/status/led", False, 5.0, out=r.app.out)
    assert get(r.http, "/io/status/bad") is None
    # Not equal any more: nothing fires.
    patch(r.http, "/io/status/input1", False)
    patch(r.http, "/io/conf/level", 1)
    r.settled()
    assert get(r.http, "/io/status/output1") == 42


@rules.test
def a_hostile_string_stays_one_literal():
    r = rules.fixture
    # A hostile model string stays one literal and reaches the script as one argument.
    patch(r.http, "/h/in", HOSTILE)
    wait_value(r.http, "/h/out", HOSTILE, 5.0, out=r.app.out)
    wait_value(r.http, "/s/out", "from script\n", 5.0, out=r.app.out)
    assert get(r.http, "/h/pwned") is None
    assert "tavik_app_script.sh " + HOSTILE in r.wd.stubs.calls(), r.wd.stubs.calls()
    r.expect_line("[rules if-then] Script started with PID: ")
    r.expect_line("Script executed successfully in background.\n")
    assert "tavik_app_script.sh in background" in r.wd.stubs.calls(), r.wd.stubs.calls()


@rules.test
def follow_copies_one_way():
    r = rules.fixture
    # Follow: copies one way; the persist target is refused and logged with the id.
    patch(r.http, "/a/src", 5)
    wait_value(r.http, "/a/dst", 5, 5.0, out=r.app.out)
    r.expect_line("[rules follow] cb id: 2, p:/a/src, old val: null, val:5")
    r.expect_line("[rules] id[2] [rules] persist write refused: persist root must be an object of tables")
    patch(r.http, "/a/dst", 6)
    r.settled()
    assert get(r.http, "/a/src") == 5
    assert get(r.http, "/a/eight") is None and get(r.http, "/a/nine") is None
    patch(r.http, "/a/src", None)
    wait_value(r.http, "/a/dst", None, 5.0, out=r.app.out)


@rules.test
def virtual_links_both_ways():
    r = rules.fixture
    patch(r.http, "/v/real", 1.5)
    wait_value(r.http, "/v/alias", 1.5, 5.0, out=r.app.out)
    patch(r.http, "/v/alias", "x")
    wait_value(r.http, "/v/real", "x", 5.0, out=r.app.out)


@rules.test
def pulse_emitter_stamps_again_and_again():
    r = rules.fixture
    # Pulse emitter: the millisecond time, again and again.
    deadline = time.monotonic() + 5
    while get(r.http, "/rules/status/4/lastEmit") is None and time.monotonic() < deadline:
        time.sleep(0.02)
    first = get(r.http, "/rules/status/4/lastEmit")
    assert isinstance(first, int) and first > 1600000000000, first
    deadline = time.monotonic() + 5
    while get(r.http, "/rules/status/4/lastEmit") == first and time.monotonic() < deadline:
        time.sleep(0.05)
    assert get(r.http, "/rules/status/4/lastEmit") > first


@case.test
def settings_that_are_not_an_array():
    wd = Workdir(data={"rules": {"conf": {}}}, users=users())
    try:
        with Running(wd) as r:
            want = "Expected an array of rule objects: invalid type: map, expected a sequence"
            r.expect_line("[app] Failed to load rules due to: %s\n" % want)
            r.expect_line("[rules] %s\n" % want)
    finally:
        wd.cleanup()


@case.test
def pulse_emitters_start_again_after_a_restart():
    wd = Workdir(data={"rules": {"conf": [
        {"id": 12, "enabled": True, "conf": {"type": "pulseEmitter", "pulseInterval": 50}}]}}, users=users())
    try:
        stamps = []
        for _ in range(2):
            with Running(wd) as r:
                deadline = time.monotonic() + 5
                while get(r.http, "/rules/status/12") is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                stamps.append(get(r.http, "/rules/status/12/lastEmit"))
                # Saved data keeps no status: the next run starts from nothing.
                status, _, _ = r.http.request("GET", "/tavik/save")
                assert status == 204, status
            assert wd.read_json("data.json")["rules"].get("status") is None
        assert all(isinstance(s, int) for s in stamps) and stamps[1] > stamps[0], stamps
    finally:
        wd.cleanup()


case.run()
