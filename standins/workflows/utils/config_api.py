"""utils.config_api is velmorath.task.utils.config_api itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.config_api")
