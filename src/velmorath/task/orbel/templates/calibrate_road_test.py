"""The road of calibrate() in the six qubit templates (Rabi, Ramsey, single shot, T1 and the two
spectroscopies), followed step by step with a recording client: the log line, the Rabi gate writes,
the two restore lists, the recipe and its items in order, the submission, the progress bar and the
answer."""
import pytest

WRITES = [("shape", "coshPulse"), ("delta", 0), ("beta", 0), ("buffer", 3e-08)]
T1_PREVIEW = ["Q11", "Q13", "Q15", "Q24", "Q26", "Q28", "Q30", "M0", "M1", "M2", "M3"]
SPEC_2D_PREVIEW = ["M0", "M1", "M2", "M3", "M4", "M5"] + [f"Q{n}" for n in range(32, 41)]
QUBITS = ["Q0", "Q1"]

# name, parameters as the tool layer sets them, recipe (name, signal, shots), builder, items in
# order, bar interval, preview (None: the module's `qubits` itself), plot
ROAD = [
    ("rabi_in_group", {"qubits": QUBITS, "drive_amp": [0.01, 0.1], "width": 3e-08},
     ("Rabi", "iq_avg", 1024), "circuit_rabi", ["qubits", "qubits_read", "drive_amp", "width"], 1, None, True),
    ("ramsey_template", {"qubits": QUBITS, "stage": 1, "delta": 2e7, "delay": 5e-08, "scale": 10},
     ("Ramsey", "population", 1024), "circuit_ramsey", ["qubits", "qubits_read", "delta", "delay"], 1, QUBITS, True),
    ("singleshot_template", {"qubits": QUBITS, "stage": 1},
     ("SingleShot", "iq", 3072), "circuit_singleshot", ["qubits", "qubits_read", "bitstring"], 0.1, [], False),
    ("t1_1d", {"qubits": QUBITS, "delay": [0, 1e-4]},
     ("T1", "population", 1024), "circuit_t1_pulse", ["qubits", "qubits_read", "delay"], 1, T1_PREVIEW, True),
    ("spectrum", {"qubits": QUBITS, "freq": [4.5e9], "drive_amp": 0.5, "duration": 1e-07, "from_idle": True,
                  "absolute": True, "signal": "population", "build_dependencies": False},
     ("Spectrum", "population", 512), "circuit_spectrum",
     ["qubits", "qubits_read", "drive_amp", "duration", "freq", "from_idle", "absolute"], 1, None, True),
    ("spectrum_2d", {"qubits": QUBITS, "drive_amp": 0.5, "duration": 1e-07, "freq": [4.5e9], "bias": [0.0, 0.1],
                     "from_idle": False, "absolute": True},
     ("Spectrum", "iq_avg", 512), "circuit_spectrum",
     ["qubits", "qubits_read", "drive_amp", "duration", "bias", "freq", "from_idle", "absolute"], 1,
     SPEC_2D_PREVIEW, True),
]


@pytest.fixture
def recorded(lab, load, fake_client, monkeypatch):
    """recorded(name, params): the template with its parameters set (restored afterwards), a
    recording client, and for the Rabi template a `kernel` whose writes join the client's calls."""

    def install(name, params):
        mod = load(name)
        for key, value in params.items():
            monkeypatch.setattr(mod, key, value)
        client = fake_client(mod)
        if hasattr(mod, "kernel"):
            class Kernel:
                def update(self, key, value):
                    client.calls.append(("update", key, value))

            monkeypatch.setattr(mod, "kernel", Kernel())
        return mod, client

    return install


@pytest.mark.parametrize("name, params, recipe, builder, items, interval, preview, plot", ROAD)
def test_calibrate_road(recorded, capsys, name, params, recipe, builder, items, interval, preview, plot):
    mod, client = recorded(name, params)
    capsys.readouterr()
    assert mod.calibrate() == ({"status": "finished"}, client.rid)
    assert capsys.readouterr().out == f"{mod.name} {params['qubits']}\n{{'tid': 17}}\n"

    # Rabi reads the restore lists before its gate writes, so a registry it cannot read stops the
    # run before the configuration changes.
    restore = [("init_hardware_state",), ("init_hardware_state",)]
    writes = []
    if name == "rabi_in_group":
        writes = restore + [("update", f"gate.R.{q}.params.{k}", v) for q in QUBITS for k, v in WRITES]
        restore = []
    assert client.calls == [
        ("log", "run " + mod.__name__),
        *writes,
        *restore,
        ("Recipe", *recipe),
        *[("item", key) for key in items],
        ("export",), ("submit",), ("bar", interval), ("result",),
    ]
    (sub,) = client.submitted
    assert sub["block"] is True and sub["plot"] is plot
    if preview is None:
        assert sub["preview"] is params["qubits"]
    else:
        assert sub["preview"] == preview and sub["preview"] is not params["qubits"]
    got = sub["recipe"]
    assert got["circuit"] is getattr(mod, builder)
    assert got["items"]["qubits"] == ("Q0", "Q1") and got["items"]["qubits_read"] == ("Q0", "Q1")
    # Each restore list comes from its own call, set on the class before the recipe is made.
    assert (got["before"], got["after"]) == ([("Q1.waveform.DDS", "zero()")], [("Q2.waveform.DDS", "zero()")])


@pytest.mark.parametrize("name, params", [row[:2] for row in ROAD])
def test_two_runs_leave_the_restore_lists_of_the_second(recorded, name, params):
    mod, client = recorded(name, params)
    mod.calibrate()
    mod.calibrate()
    assert client.restore_calls == 4
    assert mod.Recipe.before_the_task == [("Q3.waveform.DDS", "zero()")]
    assert mod.Recipe.after_the_task == [("Q4.waveform.DDS", "zero()")]
    assert len(client.submitted) == 2


@pytest.mark.parametrize("name, params", [row[:2] for row in ROAD])
def test_unset_qubits_fail_after_the_restore_lists_and_before_submission(recorded, name, params):
    mod, client = recorded(name, {**params, "qubits": None})
    with pytest.raises(TypeError):
        mod.calibrate()
    assert client.submitted == []
    assert not [c for c in client.calls if c[0] == "update"]
    # Rabi fails at its first write, before the restore lists; the others after them.
    assert client.restore_calls == (0 if name == "rabi_in_group" else 2)
