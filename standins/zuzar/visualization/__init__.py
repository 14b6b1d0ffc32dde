"""Drawing helpers of the workflow executor (chip layouts: `zuzar.visualization.plot_layout`)."""
