"""Lists in the repr of a config are shown whole up to 100 items (as pandas shows sequences
whole up to its display.max_seq_items) and by their first three items and their length from
101 on, so a repr stays short for a boundary or a value per edge and still types back in
wherever it is whole."""
import re

import pytest

import _nubrix as nb


@pytest.mark.parametrize("count, shown", [
    (0, "[]"),
    (1, "[0.0]"),
    (7, "[" + ", ".join(f"{float(i)}" for i in range(7)) + "]"),
    (100, "[" + ", ".join(f"{float(i)}" for i in range(100)) + "]"),
    (101, "[0.0, 1.0, 2.0, ... (101 items)]"),
    (1000, "[0.0, 1.0, 2.0, ... (1000 items)]"),
], ids=["none", "one", "seven", "100", "101", "1000"])
def test_a_list_field_is_shown_whole_up_to_100_items(count, shown):
    config = nb.StochasticFragilityConfig(exceedance_thresholds=[float(i) for i in range(count)])
    assert re.search(f"exceedance_thresholds={re.escape(shown)}[,)]", repr(config)), repr(config)
    if count <= 100:
        assert eval(repr(config), vars(nb)) == config
