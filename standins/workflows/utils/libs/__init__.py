"""utils.libs is velmorath.task.utils.libs itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.libs")
