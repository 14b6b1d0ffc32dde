"""Driver systems: the base's fields and hooks, and forwarding to the measurement client."""
import pytest

from velmorath.backend import base, orbel


class Recorder:
    """A client object that records every call and answers what `answers` holds for its name."""

    def __init__(self, **answers):
        self.calls, self.answers = [], answers

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name, *args))
            return self.answers.get(name)

        return call


@pytest.fixture
def client(monkeypatch):
    recorder = Recorder(read=0.5, query={"a": 1}, write=None, update="done", login="session", start="started")
    monkeypatch.setattr(orbel, "s", recorder)
    return recorder


def test_base_defaults_and_hooks():
    d = base.DriverSystem()
    assert (d.user_name, d.password, d.system_name) == ("tavix", None, "Orbel")
    assert [d.init(), d.login(), d.start()] == [None, None, None]
    assert vars(d) == {"user_name": "tavix", "password": None, "system_name": "Orbel"}
    assert isinstance(d, base.ABC)
    # Extra arguments of either class are accepted and dropped.
    for cls in (base.DriverSystem, orbel.OrbelDriverSystem):
        x = cls("u", "pw", "Sys", 1, 2, colour="red")
        assert (x.user_name, x.password, x.system_name) == ("u", "pw", "Sys")
        assert not hasattr(x, "colour")


def test_init_hook_runs_before_the_client_is_attached(client):
    seen = []

    class Mine(orbel.OrbelDriverSystem):
        def init(self):
            seen.append(self.user_name)
            seen.append(hasattr(self, "connet_super"))

    m = Mine(user_name="alice")
    assert seen == ["alice", False]
    assert m.connet_super is client


@pytest.mark.parametrize(
    "call, expected_calls, result",
    [
        (lambda d: d.login(), [("login", "bob")], None),
        (lambda d: d.open(), [("start",)], None),
        (lambda d: d.start(), [("login", "bob"), ("start",)], None),
        (lambda d: d.read("Q0.f01"), [("read", "Q0.f01")], 0.5),
        (lambda d: d.write("Q0.f01", [1, 2]), [("write", "Q0.f01", [1, 2])], None),
        (lambda d: d.query("Q0"), [("query", "Q0")], {"a": 1}),
        (lambda d: d.update("Q0.f01", 4.5e9), [("update", "Q0.f01", 4.5e9)], "done"),
    ],
)
def test_operations_forward_to_the_client(client, call, expected_calls, result):
    d = orbel.OrbelDriverSystem(user_name="bob", password="secret")
    assert call(d) == result
    assert client.calls == expected_calls


def test_start_goes_through_overrides_and_stops_on_a_failed_login(client):
    class Failing(orbel.OrbelDriverSystem):
        def login(self):
            raise PermissionError("refused")

    with pytest.raises(PermissionError, match="refused"):
        Failing().start()
    assert client.calls == []


def test_records_by_id_do_not_go_through_the_client_object(client, monkeypatch):
    monkeypatch.setattr(orbel, "get_data_by_rid", lambda rid: {"rid": rid})
    d = orbel.OrbelDriverSystem()
    d.connet_super = Recorder(read="elsewhere")
    assert d.get_data_by_rid(7) == {"rid": 7}
    assert d.read("x") == "elsewhere"
    assert client.calls == []


def test_instances_share_the_package_client():
    from orbel.app import get_data_by_rid, s

    a, b = orbel.OrbelDriverSystem(), orbel.OrbelDriverSystem()
    assert a.connet_super is s and b.connet_super is s
    assert orbel.get_data_by_rid is get_data_by_rid


def test_session_on_the_simulated_server(monkeypatch):
    from orbel.app import s

    monkeypatch.setattr(s, "user", s.user)  # the client is process-wide: leave it as found
    d = orbel.OrbelDriverSystem(user_name="carol")
    assert d.start() is None
    assert s.user == "carol"
    assert d.write("AWG7.CH1.Offset", 0.25) is None
    assert d.read("AWG7.CH1.Offset") == 0.25
