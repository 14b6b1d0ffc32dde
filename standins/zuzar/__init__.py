"""zuzar: the workflow executor, as far as the calibration package uses it.

    from zuzar import VAR, manual_analysis, Registry, set_config_api
    from zuzar.cli.config import get_config_value
    from zuzar.visualization.plot_layout import complete_layout, get_neighbours, fill_layout, draw

- `VAR(name, default=None)`, `manual_analysis(result=None, message=...)`:
  template helpers (`zuzar.executor.template`).
- `Registry()`, `set_config_api(query, update, delete, export, clear=None)`:
  the configuration registry over a replaceable configuration API
  (`zuzar.executor.registry`; in-memory nested store by default).
- `zuzar.cli.config.get_config_value(option, type_cast=str, command_name=None, default=None)`:
  option lookup from ZUZAR_* variables and zuzar.ini.
- `zuzar.visualization.plot_layout`: chip layout completion, neighbour
  queries in coupler hops and drawing.
"""

from .executor.registry import Registry, set_config_api
from .executor.template import VAR, ManualAnalysis, manual_analysis

__all__ = ["ManualAnalysis", "Registry", "VAR", "manual_analysis", "set_config_api"]
