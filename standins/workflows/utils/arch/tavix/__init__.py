"""utils.arch.tavix is velmorath.task.utils.arch.tavix itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.arch.tavix")
