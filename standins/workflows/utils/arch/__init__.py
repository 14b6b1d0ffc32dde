"""utils.arch is velmorath.task.utils.arch itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.arch")
