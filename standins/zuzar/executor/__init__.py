"""The workflow executor: configuration registry (`zuzar.executor.registry`) and
template helpers (`zuzar.executor.template`)."""
