"""utils.circuits is velmorath.task.utils.circuits itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.circuits")
