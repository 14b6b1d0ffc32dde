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
- `zuzar.executor.template`: the template engine (`inject_mapping` fills the
  `VAR(...)` calls of a template with literals; `TemplateKeyError`,
  `TemplateTypeError`, `decode_mapping`, `workflow_template`).
- `zuzar.executor.load`: the executor's loader (`load_workflow`,
  `get_dependents`, `get_entries`, `make_graph`; "cfg:<key>" steps).
- `zuzar.executor.schedule`: `run` and `maintain` (dependencies in
  topological order, each checked or calibrated, then the target) and
  `CalibrationFailedError`, with hooks for tests (`calls`, `fail`, `history`,
  `reset`).
- `zuzar.executor.storage.Report`: the report record of one step.
- `zuzar.cli.commands.cli`: the command group with `run WORKFLOW [key=value ...]`.
"""

from .executor.registry import Registry, set_config_api
from .executor.template import VAR, ManualAnalysis, manual_analysis

__all__ = ["ManualAnalysis", "Registry", "VAR", "manual_analysis", "set_config_api"]
