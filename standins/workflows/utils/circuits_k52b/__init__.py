"""utils.circuits_k52b is velmorath.task.utils.circuits_k52b itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.circuits_k52b")
