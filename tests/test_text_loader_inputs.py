"""The GTFS, CAIDA ITDK and OpenFlights loaders against hostile or mistaken input:
identifiers crafted to collide in a standard string hash, a link whose clique would
not fit in memory, and directories given where files belong."""

import os
import random
import subprocess
import sys
import textwrap

import pytest

import _nubrix as nb
from graph_helpers import CHILD_PEAK_KIB, assert_costs_within

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# ---------------------------------------------------------------------------------------------
# hash flooding

# The standard library's string hash on 64-bit Linux: MurmurHash64A-style mixing of
# 8-byte blocks with a fixed multiplier and seed. Every step is invertible, so the
# second block of a 16-byte key can be solved for any target hash.
MUL = 0xC6A4A7935BD1E995
MUL_INV = pow(MUL, -1, 1 << 64)
SEED = 0xC70F6907
MASK = (1 << 64) - 1


def shift_mix(v):
    return v ^ (v >> 47)  # its own inverse on 64 bits


def block_mix(x):
    return (shift_mix((x * MUL) & MASK) * MUL) & MASK


def block_unmix(d):
    return (shift_mix((d * MUL_INV) & MASK) * MUL_INV) & MASK


def standard_hash(key):
    """The unseeded standard hash of `key` (bytes), as the loaders' old tables used it."""
    n = len(key)
    h = (SEED ^ (n * MUL)) & MASK
    full = n & ~7
    for i in range(0, full, 8):
        h = ((h ^ block_mix(int.from_bytes(key[i:i + 8], "little"))) * MUL) & MASK
    if n & 7:
        h = ((h ^ int.from_bytes(key[full:], "little")) * MUL) & MASK
    return shift_mix((shift_mix(h) * MUL) & MASK)


# Bytes that would end or split a field in one of the three formats.
FORBIDDEN = set(b",\"\r\n \t\v\f:#\\")


def identifiers(count, crafted, seed=5):
    """`count` 16-byte identifiers "N%07d" + 8 bytes: all with one standard hash when
    crafted, else with random tails."""
    rng = random.Random(seed)
    h0 = (SEED ^ (16 * MUL)) & MASK
    target = 0x0123456789ABCDEF
    out, i = [], 0
    while len(out) < count:
        head = b"N%07d" % i
        i += 1
        if crafted:
            h1 = ((h0 ^ block_mix(int.from_bytes(head, "little"))) * MUL) & MASK
            tail = block_unmix(((target * MUL_INV) & MASK) ^ h1).to_bytes(8, "little")
        else:
            tail = bytes(rng.randrange(256) for _ in range(8))
        if FORBIDDEN.isdisjoint(tail):
            out.append(head + tail)
    return out


def test_crafted_identifiers_share_one_standard_hash():
    keys = identifiers(50, crafted=True)
    assert len(set(keys)) == 50 and {standard_hash(k) for k in keys} == {standard_hash(keys[0])}
    assert len({standard_hash(k) for k in identifiers(50, crafted=False)}) == 50
    # The reference values: the standard hash of "" and of one block plus a tail.
    assert standard_hash(b"") == 0x553E93901E462A6E
    assert standard_hash(b"abcdefghij") == 0xFA624D09F1A9F8AC


def write_openflights(path, ids):
    airports = b"".join(b"%s,n,c,x,\\N,\\N,%d.5,%d.25\n" % (k, i % 80, i % 170) for i, k in enumerate(ids))
    routes = b"".join(b"XX,1,\\N,%s,\\N,%s\n" % (a, b) for a, b in zip(ids, ids[1:]))
    (path / "airports.dat").write_bytes(airports)
    (path / "routes.dat").write_bytes(routes)
    return lambda: nb.load_openflights_network(str(path / "airports.dat"), str(path / "routes.dat"))


def write_itdk(path, ids):
    (path / "r.nodes").write_bytes(b"".join(b"node %s:  10.0.0.1\n" % k for k in ids))
    (path / "r.links").write_bytes(b"".join(b"link L%d:  %s:1.2.3.4 %s\n" % (i, a, b)
                                            for i, (a, b) in enumerate(zip(ids, ids[1:]))))
    (path / "r.geo").write_bytes(b"".join(b"node.geo %s:\tEU\tFR\t\tParis\t48.5\t2.5\n" % k for k in ids))
    c = nb.ItdkConfig()
    c.nodes_path, c.links_path, c.nodes_geo_path = (str(path / n) for n in ("r.nodes", "r.links", "r.geo"))
    return lambda: nb.load_caida_itdk(c)


def write_gtfs(path, ids):
    (path / "stops.txt").write_bytes(b"stop_id,stop_lat,stop_lon\n" + b"".join(b"%s,1,2\n" % k for k in ids))
    (path / "routes.txt").write_bytes(b"route_id,route_type\n" + b"".join(b"%s,3\n" % k for k in ids))
    (path / "trips.txt").write_bytes(b"route_id,trip_id\n" + b"".join(b"%s,%s\n" % (k, k) for k in ids))
    (path / "frequencies.txt").write_bytes(b"trip_id,headway_secs\n" + b"".join(b"%s,600\n" % k for k in ids))
    (path / "stop_times.txt").write_bytes(b"trip_id,stop_id,stop_sequence\n" + b"".join(
        b"%s,%s,1\n%s,%s,2\n" % (a, a, a, b) for a, b in zip(ids, ids[1:])))
    c = nb.GtfsConfig()
    c.dir = str(path)
    return lambda: nb.load_gtfs_network(c)


@pytest.mark.parametrize("writer", [write_openflights, write_itdk, write_gtfs], ids=["openflights", "itdk", "gtfs"])
def test_identifiers_crafted_to_collide_cost_what_random_ones_cost(tmp_path, writer):
    # 20,000 identifiers in one chain of an unseeded table take seconds (each insert and
    # lookup walks the others); in a seeded one they cost what random identifiers cost.
    count = 20000
    loads = {}
    for crafted in (True, False):
        d = tmp_path / str(crafted)
        d.mkdir()
        loads[crafted] = writer(d, identifiers(count, crafted))
        graph, _ = loads[crafted]()
        assert graph.node_count == count and graph.edge_count >= count - 1
    assert_costs_within(loads[True], loads[False], 5, 0.05)


# ---------------------------------------------------------------------------------------------
# CAIDA ITDK links: memory and time follow the edges made


def run_python(code, timeout=300):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.skipif(SANITIZED, reason="an address-space limit does not mix with the sanitizer's shadow memory")
def test_clique_beyond_memory_is_refused_before_allocating(tmp_path):
    # One 300 KB line of 46,341 routers is a clique of about 2^31 directed edges (about
    # 17 GB of edge lists alone). Under a 1.5 GiB address-space limit the link is refused,
    # naming it, before any edge is made; as a star, and as a smaller clique, it loads.
    big = " ".join(f"N{i}" for i in range(46341))
    (tmp_path / "big.links").write_text(f"# one link\nlink L7:  {big}\n")
    (tmp_path / "small.links").write_text("link L1:  " + " ".join(f"N{i}" for i in range(1500)) + "\n")
    (tmp_path / "empty.nodes").write_text("")
    code = f"""
        import resource, _nubrix as nb
        resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
        c = nb.ItdkConfig()
        c.nodes_path = {str(tmp_path / "empty.nodes")!r}
        c.links_path = {str(tmp_path / "big.links")!r}
        try:
            nb.load_caida_itdk(c)
        except ValueError as e:
            print("ValueError:", e)
        print("peak", {CHILD_PEAK_KIB})
        c.expansion = nb.ItdkLinkExpansion.STAR
        g, _ = nb.load_caida_itdk(c)
        print("star", g.node_count, g.edge_count)
        c.expansion = nb.ItdkLinkExpansion.CLIQUE
        c.links_path = {str(tmp_path / "small.links")!r}
        g, _ = nb.load_caida_itdk(c)
        print("clique", g.node_count, g.edge_count)
    """
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert (f"ValueError: load_caida_itdk: link L7 ({tmp_path / 'big.links'} line 2, 46341 routers) expands to "
            f"2147441940 edges, which would need about ") in out.stdout, out.stdout
    assert "more than this process can hold" in out.stdout
    peak_kib = int(out.stdout.split("peak")[1].split()[0])
    assert peak_kib < 400 * 1024, out.stdout
    assert "star 46341 92680" in out.stdout
    assert f"clique 1500 {1500 * 1499}" in out.stdout


def test_many_small_links_take_linear_time(tmp_path):
    # Each link's edges were reserved exactly, so every link reallocated and copied all
    # edges before it: 100,000 two-router links took 15 s. Four times the links now take
    # about four times as long, not sixteen.
    def links_file(count):
        path = tmp_path / f"{count}.links"
        path.write_text("".join(f"link L{i}:  N{i} N{i + 1}\n" for i in range(count)))
        c = nb.ItdkConfig()
        c.nodes_path = str(tmp_path / "empty.nodes")
        c.links_path = str(path)
        return lambda: nb.load_caida_itdk(c)

    (tmp_path / "empty.nodes").write_text("")
    small, large = links_file(25000), links_file(100000)
    assert large()[0].edge_count == 200000
    assert_costs_within(large, small, 8, 0.05)
