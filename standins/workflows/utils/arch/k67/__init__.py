"""utils.arch.k67 is velmorath.task.utils.arch.k67 itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.arch.k67")
