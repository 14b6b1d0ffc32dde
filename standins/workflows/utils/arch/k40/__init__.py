"""utils.arch.k40 is velmorath.task.utils.arch.k40 itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.arch.k40")
