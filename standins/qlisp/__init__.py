"""qlisp: small quantum-circuit helpers.

- `seq2mat(circuit)`: the unitary of an index circuit (targets are qubit indices).
- `qlisp.matricies`: gate matrices and `Unitary2Angles`.
- `qlisp.circuits.utils.mapping_qubits`: put qubit names in place of indices.
- `qlisp.circuits.tomo`: state tomography (`qst_mle`) and process tomography (`qpt`, `U_to_chi`,
  `chi_to_U`) in the Pauli basis.

Qubit 0 is the most significant bit of a basis state: |q0 q1>, so the basis of two qubits is
00, 01, 10, 11.  A circuit applies its instructions in list order (the first one first in time).
"""

from .simulator import seq2mat

__all__ = ["seq2mat"]
