"""utils.system_state is velmorath.task.utils.system_state itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.system_state")
