import numpy as np
import pytest

import velmorath.analysis.network_analysis as na


def trace(peaks, n=400):
    y = np.zeros(n)
    for pos, height in peaks:
        y += height * np.exp(-0.5 * ((np.arange(n) - pos) / 3.0) ** 2)
    return y


@pytest.mark.parametrize("peaks, found", [
    ([], []),
    ([(100, 0.9)], []),                          # below the height of 1
    ([(100, 2.0), (150, 3.0)], [100, 150]),      # 50 samples apart: both
    ([(100, 2.0), (140, 3.0)], [140]),           # closer: the higher one
])
def test_find_peak(peaks, found):
    x_axis = np.linspace(4e9, 5e9, 400)
    x, value = na.find_peak(trace(peaks), x_axis)
    assert np.array_equal(x, x_axis[found]) and np.allclose(value, trace(peaks)[found])


def test_find_peak_2d_rows_and_element_types():
    image = np.stack([trace([(100, 2.0)]), trace([]), trace([(50, 5.0), (300, 2.0)])])
    x_axis = np.arange(400)                      # integer positions
    y_axis = np.array([-30.5, -20.25, -10.75])   # fractional levels
    points = na.find_peak_2d(image, x_axis, y_axis)
    assert len(points) == 3
    assert points[0][0].tolist() == [100] and points[0][1].tolist() == [-30.5]
    assert points[1][0].size == 0 and points[1][1].size == 0
    assert points[2][1].tolist() == [-10.75, -10.75] and points[2][1].dtype == np.float64
    assert na.find_peak_2d(np.zeros((0, 400)), x_axis, y_axis) == []
    with pytest.raises(IndexError):
        na.find_peak_2d(image, x_axis, y_axis[:2])


class Shaped:
    """An image whose row count is not an integer."""

    def __init__(self, rows):
        self.shape = (rows, 400)


@pytest.mark.parametrize("rows, error", [(2.0, TypeError), ("2", TypeError), (None, TypeError)])
def test_find_peak_2d_row_count_must_be_an_integer(rows, error):
    with pytest.raises(error, match="cannot be interpreted as an integer"):
        na.find_peak_2d(Shaped(rows), np.arange(400), np.zeros(2))
