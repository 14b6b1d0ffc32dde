"""utils.arch.tavix2 is velmorath.task.utils.arch.tavix2 itself."""

from utils import _become

_become(__name__, "velmorath.task.utils.arch.tavix2")
