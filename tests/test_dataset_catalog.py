"""The dataset catalog: its rows, the bit-set enumerations and their Python face."""

import pickle
from urllib.parse import urlparse

import pytest

import _nubrix as nb

IDS = ["osm", "tiger", "nfhl", "shakemap", "usdm", "nri", "gridsfm", "opfdata", "caida", "openflights", "gtfs",
       "t100"]

# id: (kind, domain, features, geometry, temporal, coverage, versioning, access)
ROWS = {
    "osm": ("NETWORK", "ROAD", 127, "LINE", 1, "GLOBAL", "extract_date", "BYO"),
    "tiger": ("BOUNDARY", "ADMINISTRATIVE", 0, "POLYGON", 1, "US", "vintage_year", "BYO"),
    "nfhl": ("HAZARD_OVERLAY", "FLOOD", 384, "POLYGON", 1, "US", "effective_date", "FETCHER"),
    "shakemap": ("HAZARD_OVERLAY", "EARTHQUAKE", 384, "POLYGON", 3, "GLOBAL", "event_id+version", "FETCHER"),
    "usdm": ("HAZARD_OVERLAY", "DROUGHT", 384, "POLYGON", 3, "US", "weekly_date", "FETCHER"),
    "nri": ("HAZARD_OVERLAY", "MULTI_HAZARD", 384, "POLYGON", 4, "US", "release_version", "FETCHER"),
    "gridsfm": ("NETWORK", "POWER", 5, "POINT", 1, "US", "hour_snapshot", "FETCHER"),
    "opfdata": ("NETWORK", "POWER", 4, "NONE", 1, "NONE", "release+case_name", "FETCHER"),
    "caida": ("NETWORK", "INTERNET", 1, "POINT", 3, "GLOBAL", "release_month", "BYO"),
    "openflights": ("NETWORK", "AIR", 1, "POINT", 1, "GLOBAL", "repo_commit", "FETCHER"),
    "gtfs": ("NETWORK", "TRANSIT", 21, "POINT", 3, "GLOBAL", "feed_version", "FETCHER"),
    "t100": ("ATTRIBUTE_OVERLAY", "AIR", 4, "NONE", 2, "US", "year_month", "BYO"),
}


def test_rows():
    catalog = nb.dataset_catalog()
    assert [d.id for d in catalog] == IDS
    for d in catalog:
        kind, domain, features, geometry, temporal, coverage, versioning, access = ROWS[d.id]
        assert d.kind == getattr(nb.DatasetKind, kind)
        assert d.domain == getattr(nb.Domain, domain)
        assert isinstance(d.features, nb.Feature) and d.features.value == features
        assert d.geometry == getattr(nb.Geometry, geometry)
        assert isinstance(d.temporal, nb.Temporal) and d.temporal.value == temporal
        assert d.coverage == getattr(nb.Coverage, coverage)
        assert d.versioning == versioning
        assert d.access == getattr(nb.Access, access)
        assert d.name and d.license
        for url in (d.source_url, d.field_docs_url):
            parts = urlparse(url)
            assert parts.scheme == "https" and parts.netloc, url
    by_id = {d.id: d for d in catalog}
    assert by_id["openflights"].source_url == by_id["openflights"].field_docs_url
    assert by_id["osm"].license == "ODbL 1.0"
    assert by_id["caida"].license == "CAIDA Acceptable Use Agreement (restricted)"
    assert by_id["gridsfm"].name == "Microsoft Research US Transmission Grid (GridSFM)"


def test_combined_bits_keep_their_value():
    by_id = {d.id: d for d in nb.dataset_catalog()}
    features = by_id["osm"].features
    assert features.name == "???"
    assert repr(features) == "<Feature.???: 127>"
    assert features.value & nb.Feature.CAPACITY.value == 4
    assert int(features) == 127
    temporal = by_id["shakemap"].temporal
    assert temporal.value == 3 and temporal.name == "???"
    assert nb.Temporal.HISTORICAL < temporal < nb.Temporal.ANNUALIZED
    with pytest.raises(TypeError, match="Expected an enumeration of matching type!"):
        temporal < 3  # noqa: B015
    assert temporal != 3
    with pytest.raises(TypeError):
        nb.Feature.CAPACITY | nb.Feature.LANES  # noqa: B015
    assert pickle.loads(pickle.dumps(temporal)).value == 3


def test_enumerations():
    assert by_name(nb.DatasetKind) == ["NETWORK", "BOUNDARY", "HAZARD_OVERLAY", "ATTRIBUTE_OVERLAY"]
    assert by_name(nb.Geometry) == ["NONE", "POINT", "LINE", "POLYGON", "RASTER"]
    assert by_name(nb.Temporal) == ["NONE", "SNAPSHOT", "HISTORICAL", "ANNUALIZED"]
    assert by_name(nb.Coverage) == ["NONE", "US", "GLOBAL"]
    assert by_name(nb.Access) == ["FETCHER", "BYO", "BUNDLED"]
    assert [m.value for m in nb.Feature.__members__.values()] == [0, 1, 2, 4, 8, 16, 32, 64, 128, 256]
    assert nb.Domain.MULTI_HAZARD.value == 13 and len(nb.Domain.__members__) == 14
    assert int(nb.Coverage.US) == 1
    assert nb.Coverage.US != 1
    with pytest.raises(TypeError):
        nb.Coverage.US < nb.Coverage.GLOBAL  # noqa: B015
    assert {d.id for d in nb.dataset_catalog() if d.kind == nb.DatasetKind.ATTRIBUTE_OVERLAY} == {"t100"}


def by_name(enum):
    return sorted(enum.__members__, key=lambda k: enum.__members__[k].value)


def test_each_call_is_a_new_list():
    first = nb.dataset_catalog()
    first.pop()
    second = nb.dataset_catalog()
    assert len(second) == 12 and second[0] is not nb.dataset_catalog()[0]
    with pytest.raises(TypeError):
        nb.dataset_catalog(1)
    with pytest.raises(AttributeError):
        second[0].id = "x"
