"""A template run with the multi-trigger architecture as the lab's choice: the simulated server
stores the record, whose circuits name tavix2, and each stored circuit compiles with the recorded
configuration, assembles into tavix2 commands and assembles back into results."""
import importlib

import pytest


@pytest.fixture
def lab(lab, monkeypatch):
    monkeypatch.setenv("ZUZAR_ARCH", "utils.arch:tavix2")
    # the readout lines are driven and acquired by the multi-trigger DDS instruments
    from orbel import connect

    server = connect("OrbelServer")
    for n, line in enumerate(("M0", "M1")):
        server.update(f"{line}.channel.DDS", f"NS_DDS2.CH{2 * n + 1}")
        server.update(f"{line}.channel.ADC", f"NS_DDS2.CH{2 * n + 2}")
    return lab


@pytest.mark.filterwarnings("ignore:gate .* not calibrated")
def test_t1_run_stores_a_record_whose_circuits_assemble_on_tavix2(lab, monkeypatch, capsys):
    import orbel.app
    from radeva.instruments import run
    from velmorath.task.orbel.base import call_interface

    importlib.import_module("velmorath.task.utils.arch")
    t1 = importlib.import_module("velmorath.task.orbel.templates.t1_1d")
    for name in ("qubits", "delay"):
        monkeypatch.setattr(t1, name, getattr(t1, name))
    rid = call_interface(workflow=t1, qubits=["Q0", "Q1"], delay=[0, 1e-06])
    record = orbel.app.get_data_by_rid(rid)
    assert record["meta"]["signal"] == "population" and len(record["circuits"]) == 2
    tree = record["meta"]["config"]
    assert tree["M0"]["channel"]["DDS"] == "NS_DDS2.CH1"
    for circuit in record["circuits"]:
        assert ("!arch", "utils.arch:tavix2") in circuit
        result, program, cmds, data_map = run(circuit, signal="population", shots=32, tree=tree)
        assert program.arch.name == "tavix2" and data_map["arch"] == "tavix2"
        assert result["population"].shape == (len(program.measures),) == (2,)
    capsys.readouterr()
