"""utils.libs.u3 is velmorath.task.utils.libs.u3 itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.libs.u3")
