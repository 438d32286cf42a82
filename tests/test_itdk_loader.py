"""CAIDA ITDK router graphs from hand-made release files: node ids, link
expansion, placeholder routers, geolocation, and errors."""

import pytest

import _nubrix as nb

# A nodes file in the release layout, with comments, a blank line, CRLF ends and
# a router with many interfaces.
MANY = " ".join(f"10.0.{i // 256}.{i % 256}" for i in range(300))
NODES = (
    "# ITDK nodes\n"
    "node N1:  10.0.0.1 10.0.0.2\r\n"
    "\n"
    f"node N2:  {MANY}\n"
    "node N3:  192.168.1.1\n"
    "node :  1.2.3.4\n"            # no name: ignored
    "nodes N9:  1.1.1.1\n"         # other kinds are ignored
    "node\n"                       # no name token
    "node N4:\n"                   # no addresses
)
LINKS = (
    "# ITDK links\n"
    "link L1:  N1:10.0.0.1 N2:10.0.0.5 N3\n"
    "link L2:  N3:192.168.1.1 N3:192.168.1.2\n"     # one router twice: one member
    "link L3:  N2 N1 N1\n"                           # parallel to N1-N2 of L1
    "link L4:  N5:1.1.1.1 X7:2.2.2.2 :3.3.3.3 N4\n"  # N5 is new; X7 and the empty name are skipped
    "link L5:\n"                                     # no members
    "link\n"
    "links L6:  N1 N2\n"
)


def write(tmp_path, nodes=NODES, links=LINKS, geo=None):
    paths = {}
    for name, text in (("nodes", nodes), ("links", links), ("nodes.geo", geo)):
        if text is None:
            continue
        p = tmp_path / f"release.{name}"
        p.write_bytes(text.encode() if isinstance(text, str) else text)
        paths[name] = str(p)
    c = nb.ItdkConfig()
    c.nodes_path = paths["nodes"]
    c.links_path = paths["links"]
    if "nodes.geo" in paths:
        c.nodes_geo_path = paths["nodes.geo"]
    return c


def expected_edges(links, expansion):
    """The documented expansion, edges grouped by source in generation order."""
    edges = []
    for members in links:
        if expansion == nb.ItdkLinkExpansion.CLIQUE:
            pairs = [(members[i], members[j]) for i in range(len(members)) for j in range(i + 1, len(members))]
        else:
            pairs = [(members[0], m) for m in members[1:]]
        for u, v in pairs:
            edges += [(u, v), (v, u)]
    return sorted(edges, key=lambda e: e[0])


def edges_of(graph):
    s, t, w = graph.to_coo()
    assert set(w.tolist()) <= {1.0}
    return list(zip(s.tolist(), t.tolist()))


@pytest.mark.parametrize("expansion", [nb.ItdkLinkExpansion.CLIQUE, nb.ItdkLinkExpansion.STAR])
def test_expansion(tmp_path, expansion):
    c = write(tmp_path)
    c.expansion = expansion
    graph, capacities = nb.load_caida_itdk(c)
    # N1..N4 from the nodes file, then N5 from the links file.
    assert graph.node_count == 5
    assert capacities == []
    assert not graph.has_coordinates
    assert edges_of(graph) == expected_edges([[0, 1, 2], [1, 0], [4, 3]], expansion)
    assert graph.edge_count == (6 if expansion == nb.ItdkLinkExpansion.CLIQUE else 4) + 2 + 2


def test_placeholder_routers(tmp_path):
    nodes = (
        "node N1:  224.0.0.1 0.1.2.3\n"                         # all placeholders
        "node N2:  224.0.0.1 10.0.0.1\n"                        # one ordinary address
        "node N3:\n"                                            # no address: not a placeholder
        "node N4:  ff02::1 FF00::1 fF01::2\n"                   # IPv6 multicast, any case
        "node N5:  fe80::1\n"
        "node N6:  2001:db8::1\n"
        "node N7:  99999999999999999999999999.1 255.255.255.255\n"  # saturating octet
        f"node N8:  {' '.join(['239.1.1.1'] * 200)}\n"           # many placeholder interfaces
        f"node N9:  {' '.join(['239.1.1.1'] * 200)} 8.8.8.8\n"   # ... and one real one at the end
        "node N10:  abc.1 .5\n"                                 # non-digit and empty first parts
        "node N11:  223.255.255.255\n"
    )
    links = "link L1:  " + " ".join(f"N{i}" for i in range(1, 12)) + "\n"
    c = write(tmp_path, nodes=nodes, links=links)
    c.expansion = nb.ItdkLinkExpansion.STAR
    graph, _ = nb.load_caida_itdk(c)
    assert edges_of(graph) == expected_edges([list(range(11))], nb.ItdkLinkExpansion.STAR)
    c.drop_placeholder_nodes = True
    graph, _ = nb.load_caida_itdk(c)
    # N1, N4, N7 and N8 keep their ids but leave the link; N2 becomes its hub.
    assert graph.node_count == 11
    kept = [1, 2, 4, 5, 8, 9, 10]
    assert edges_of(graph) == expected_edges([kept], nb.ItdkLinkExpansion.STAR)
    assert all(graph.to_coo()[0].tolist().count(p) == 0 for p in (0, 3, 6, 7))


GEO = (
    "# geolocation\n"
    "node.geo N1:\tEU\tFR\t11\tParis\t48.85\t2.35\t75\t\tmaxmind\n"
    "node.geo N3:\tNA\tUS\tCA\tLos Angeles\t34.05\t-118.25\n"
    "node.geo N3:\tNA\tUS\tCA\tLA again\t34.5\t-118.5\r\n"   # a later line wins
    "node.geo N2:\tEU\tDE\t\tBerlin\t\t13.4\n"             # blank latitude: skipped
    "node.geo N2:\tEU\tDE\t\tBerlin\t52.5\n"               # five fields: skipped
    "node.geo N77:\tEU\tDE\t\tBerlin\t52.5\t13.4\n"        # unknown router: skipped
    "node.geo X1:\tEU\tDE\t\tBerlin\t52.5\t13.4\n"         # not a router name
    "no colon here\n"
    "node.geo:\tEU\tDE\t\tBerlin\t52.5\t13.4\n"            # no name before the colon
)


def test_geolocation(tmp_path):
    graph, _ = nb.load_caida_itdk(write(tmp_path, geo=GEO))
    assert graph.has_coordinates
    assert graph.node_coordinates().tolist() == [[48.85, 2.35], [0.0, 0.0], [34.5, -118.5], [0.0, 0.0],
                                                 [0.0, 0.0]]
    # Geolocation does not change the edges.
    plain, _ = nb.load_caida_itdk(write(tmp_path))
    assert edges_of(graph) == edges_of(plain)


def test_geolocation_that_never_applies(tmp_path):
    graph, _ = nb.load_caida_itdk(write(tmp_path, geo="node.geo N77:\tEU\tDE\t\tx\t1\t2\n"))
    assert not graph.has_coordinates


@pytest.mark.parametrize(
    "lat, lon, applied",
    [
        ("north", "2.35", None),
        ("48.8", "east", None),
        ("1e999", "2.35", None),     # out of range
        ("200", "2.35", None),       # no place on the earth
        ("48.8", "180.1", None),
        ("-118.25", "34.05", None),  # latitude and longitude swapped
        ("90", "-180", (90.0, -180.0)),
        ("nan", "2.35", None),
        (" ", "2.35", None),
        ("48.8", "2,35", (48.8, 2.0)),     # trailing characters are ignored
        (" 48.8N", "+2.35 E", (48.8, 2.35)),
        ("-.5", "7", (-0.5, 7.0)),
    ],
)
def test_geolocation_line_that_does_not_read_changes_nothing(tmp_path, lat, lon, applied):
    geo = ("node.geo N1:\tEU\tFR\t11\tParis\t48.85\t2.35\n"
           f"node.geo N3:\tNA\tUS\tCA\tLA\t{lat}\t{lon}\n"
           f"node.geo N2:\tEU\tDE\t\tBerlin\t{lat}\t{lon}\n"
           "node.geo N2:\tEU\tDE\t\tBerlin\t52.5\t13.4\n")
    graph, _ = nb.load_caida_itdk(write(tmp_path, geo=geo))
    coords = graph.node_coordinates().tolist()
    # N2's later line wins either way; N3's only line applies or leaves (0, 0).
    assert coords[:2] == [[48.85, 2.35], [52.5, 13.4]]
    assert coords[2] == (list(applied) if applied else [0.0, 0.0])
    assert coords[3:] == [[0.0, 0.0], [0.0, 0.0]]
    alone, _ = nb.load_caida_itdk(write(tmp_path, geo=f"node.geo N3:\tNA\tUS\tCA\tLA\t{lat}\t{lon}\n"))
    assert alone.has_coordinates == (applied is not None)


@pytest.mark.parametrize(
    "files, error, message",
    [
        (dict(nodes=None), RuntimeError, r"^Cannot open CAIDA ITDK \.nodes file: .*missing$"),
        (dict(links=None), RuntimeError, r"^Cannot open CAIDA ITDK \.links file: .*missing$"),
        (dict(nodes=None, links=None), RuntimeError, r"^Cannot open CAIDA ITDK \.nodes file: "),
        (dict(geo=None), RuntimeError, r"^Cannot open CAIDA ITDK \.nodes\.geo file: .*missing$"),
        (dict(nodes="dir"), RuntimeError, r"^Cannot open CAIDA ITDK \.nodes file: .*/sub is a directory$"),
        (dict(links="dir"), RuntimeError, r"^Cannot open CAIDA ITDK \.links file: .*/sub is a directory$"),
        (dict(geo="dir"), RuntimeError, r"^Cannot open CAIDA ITDK \.nodes\.geo file: .*/sub is a directory$"),
        (dict(nodes=None, links="dir"), RuntimeError, r"^Cannot open CAIDA ITDK \.nodes file: .*missing$"),
    ],
)
def test_errors(tmp_path, files, error, message):
    c = write(tmp_path, geo=GEO)
    (tmp_path / "sub").mkdir()
    for key, attr in (("nodes", "nodes_path"), ("links", "links_path"), ("geo", "nodes_geo_path")):
        if key in files:
            setattr(c, attr, str(tmp_path / ("missing" if files[key] is None else "sub")))
    with pytest.raises(error, match=message):
        nb.load_caida_itdk(c)


def test_defaults_and_refusals():
    c = nb.ItdkConfig()
    assert (c.nodes_path, c.links_path, c.nodes_geo_path) == ("", "", "")
    assert c.expansion == nb.ItdkLinkExpansion.CLIQUE and c.drop_placeholder_nodes is False
    with pytest.raises(RuntimeError, match=r"^Cannot open CAIDA ITDK \.nodes file: $"):
        nb.load_caida_itdk(c)
    c.nodes_path = "a\0b"
    with pytest.raises(ValueError, match="NUL"):
        nb.load_caida_itdk(c)
    assert nb.ItdkLinkExpansion(1) == nb.ItdkLinkExpansion.STAR
    assert nb.ItdkLinkExpansion.STAR != 1
    with pytest.raises(TypeError):
        nb.load_caida_itdk(None)


def test_clique_past_the_edge_range_names_the_link(tmp_path):
    # 65537 routers in one link: 65537 * 65536 directed edges > 2^32 - 1. Refused
    # before the pairs are allocated; as a star the link is fine.
    members = " ".join(f"N{i}" for i in range(65537))
    c = write(tmp_path, nodes="", links=f"link L1:  N0 N1\nlink L99:  {members}\n")
    with pytest.raises(ValueError, match=r"^load_caida_itdk: link L99 \(.*line 2, 65537 routers\) expands to "
                                         r"4295032832 edges"):
        nb.load_caida_itdk(c)
    c.expansion = nb.ItdkLinkExpansion.STAR
    graph, _ = nb.load_caida_itdk(c)
    assert graph.node_count == 65537 and graph.edge_count == 2 + 2 * 65536


def test_long_link_counts_each_router_once(tmp_path):
    names = [f"N{i}" for i in range(40)] + ["N5", "N35", "N39:10.0.0.1"]
    c = write(tmp_path, nodes="", links="link L1:  " + " ".join(names) + "\n")
    c.expansion = nb.ItdkLinkExpansion.STAR
    graph, _ = nb.load_caida_itdk(c)
    assert graph.node_count == 40
    assert edges_of(graph) == expected_edges([list(range(40))], nb.ItdkLinkExpansion.STAR)
