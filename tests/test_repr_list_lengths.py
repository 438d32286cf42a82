"""Lists in the repr of a value are shown whole up to six items and by their first three items
and their length from seven on, so a repr stays short and still types back in where it is whole."""
import re

import pytest

import _nubrix as nb


@pytest.mark.parametrize("count, shown", [
    (0, "[]"),
    (1, "[0.0]"),
    (6, "[0.0, 1.0, 2.0, 3.0, 4.0, 5.0]"),
    (7, "[0.0, 1.0, 2.0, ... (7 items)]"),
    (100, "[0.0, 1.0, 2.0, ... (100 items)]"),
])
def test_a_list_field_is_shown_whole_up_to_six_items(count, shown):
    config = nb.StochasticFragilityConfig(exceedance_thresholds=[float(i) for i in range(count)])
    assert re.search(f"exceedance_thresholds={re.escape(shown)}[,)]", repr(config)), repr(config)
    if count <= 6:
        assert eval(repr(config), vars(nb)) == config
