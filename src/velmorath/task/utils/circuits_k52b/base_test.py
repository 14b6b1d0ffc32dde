"""The k52b package's copy of the registry-based helpers is a module of its own."""
import subprocess
import sys


def test_importable_on_its_own_with_its_own_registry(subprocess_env, tmp_path):
    code = (
        "import sys, zuzar\n"
        "import velmorath.task.utils.circuits_k52b.base as b\n"
        "assert isinstance(b.reg, zuzar.Registry)\n"
        "assert 'velmorath.task.utils.circuits' not in sys.modules\n"
        "import velmorath.task.utils.circuits.base as a\n"
        "assert a.reg is not b.reg and a.create_circuit is not b.create_circuit\n"
        "print(b.create_circuit(all_qubits=['Q0'], all_couplers=[])[-1])\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=subprocess_env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "(('Delay', 0.1), 'Q0')\n"
