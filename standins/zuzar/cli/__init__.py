"""Command-line side of the workflow executor: the option lookup (`zuzar.cli.config`)."""
