"""Graph.from_csv: header handling, field splitting, number parsing, errors."""
import locale
import os
import re
import subprocess
import sys

import pytest

import _nubrix as nb

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def edges(g):
    s, t, w = g.to_coo()
    return sorted(zip(s.tolist(), t.tolist(), w.tolist()))


def load(tmp_path, text, **kwargs):
    path = tmp_path / "edges.csv"
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return nb.Graph.from_csv(str(path), **kwargs)


@pytest.mark.parametrize(
    "text, kwargs, nodes, expected",
    [
        ("source,target,weight\n", {}, 0, []),
        ("source,target,weight\na,b,1.5\nb,c,2\n", {}, 3, [(0, 1, 1.5), (1, 2, 2.0)]),
        ("source,target,weight\na,b,1.5\nb,c,2\n", {"bidirectional": True}, 3,
         [(0, 1, 1.5), (1, 0, 1.5), (1, 2, 2.0), (2, 1, 2.0)]),
        # header names trimmed of spaces, any order; ids follow first appearance
        (" target , source ,weight\nx,y,3\n", {}, 2, [(0, 1, 3.0)]),
        # custom column names, extra columns
        ("id,from,to,cost\n7,a,b,4\n", {"source_col": "from", "target_col": "to", "weight_col": "cost"}, 2,
         [(0, 1, 4.0)]),
        # short rows skipped, long rows read, empty lines skipped, CRLF endings
        ("source,target,weight\r\na,b\r\n\r\na,b,3,extra\r\n", {}, 2, [(0, 1, 3.0)]),
        # numeric prefix, exponent, hexadecimal, infinity
        ("source,target,weight\na,b,2.5kg\nb,a,1e3\na,a,0x10\nb,b,inf\n", {}, 2,
         [(0, 0, 16.0), (0, 1, 2.5), (1, 0, 1000.0), (1, 1, float("inf"))]),
        # quotes are ordinary characters
        ('source,target,weight\n"a",a,1\n', {}, 2, [(0, 1, 1.0)]),
        # a trailing delimiter starts no further field; tabs are kept in names
        ("source,target,weight,\na,\tb,1,\n", {}, 2, [(0, 1, 1.0)]),
        # the last of repeated header names counts
        ("weight,source,target,weight\n9,a,b,1\n", {}, 2, [(0, 1, 1.0)]),
    ],
)
def test_reading(tmp_path, text, kwargs, nodes, expected):
    g = load(tmp_path, text, **kwargs)
    assert g.node_count == nodes
    assert edges(g) == sorted(expected)
    assert not g.has_coordinates


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("", RuntimeError, "^Empty CSV file$"),
        ("\n", RuntimeError, "^Source column not found: source$"),
        ("from,to,cost\n", RuntimeError, "^Source column not found: source$"),
        ("source,to,weight\n", RuntimeError, "^Target column not found: target$"),
        ("source,target,w\n", RuntimeError, "^Weight column not found: weight$"),
        # A weight that does not read names the file, line, column and text, keeping the
        # words of the standard conversion (once they were all the message said).
        ("source,target,weight\na,b,heavy\n", ValueError,
         '^from_csv: {path} line 2, column "weight": "heavy" is not a number \\(invalid stod argument\\)$'),
        ("source,target,weight\na,b,1\n\nc,d,,\n", ValueError,
         '^from_csv: {path} line 4, column "weight": "" is not a number \\(invalid stod argument\\)$'),
        ("source,target,weight\na,b,1e999\n", IndexError,
         '^from_csv: {path} line 2, column "weight": "1e999" is outside the range of a double '
         '\\(stod argument out of range\\)$'),
        ("w,target,source\n1,b,a\n-1,c,b\n", ValueError,
         '^from_csv: {path} line 3, column "w": "-1" is not a weight \\(must be non-negative and not NaN\\)$'),
        ("source,target,weight\na,b,nan\n", ValueError, "non-negative"),
        ("source,target,weight\na,b,-inf\n", ValueError, 'line 2, column "weight": "-inf" is not a weight'),
    ],
)
def test_errors(tmp_path, text, error, message):
    kwargs = {"weight_col": "w"} if text.startswith("w,") else {}
    with pytest.raises(error, match=message.replace("{path}", re.escape(str(tmp_path / "edges.csv")))):
        load(tmp_path, text, **kwargs)


def test_missing_file(tmp_path):
    path = str(tmp_path / "nope.csv")
    with pytest.raises(RuntimeError, match="^Cannot open CSV file: " + path):
        nb.Graph.from_csv(path)


def test_a_file_that_cannot_be_read_is_not_called_empty():
    # /proc/self/mem opens, but reading its first bytes (an address never mapped)
    # fails with an I/O error before the header line is complete.
    with pytest.raises(RuntimeError, match="^Failed to read CSV file: /proc/self/mem$"):
        nb.Graph.from_csv("/proc/self/mem")


def test_parsing_ignores_the_process_locale(tmp_path):
    """Under a decimal-comma locale 2.5 is still 2.5 (strtod would read 2)."""
    wanted = [name for name in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8") if _has_locale(name)]
    if not wanted:
        pytest.skip("no decimal-comma locale installed")
    path = tmp_path / "e.csv"
    path.write_text("source,target,weight\na,b,2.5\n")
    code = (
        "import locale, _nubrix as nb\n"
        f"locale.setlocale(locale.LC_ALL, {wanted[0]!r})\n"
        f"print(nb.Graph.from_csv({str(path)!r}).to_coo()[2][0])\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "2.5"


def _has_locale(name):
    try:
        old = locale.setlocale(locale.LC_ALL)
        locale.setlocale(locale.LC_ALL, name)
        locale.setlocale(locale.LC_ALL, old)
        return True
    except locale.Error:
        return False


@pytest.mark.skipif(SANITIZED, reason="an address-space limit does not mix with the sanitizer's shadow memory")
def test_endless_line_ends_in_memory_error_not_an_empty_file():
    # /dev/zero never ends a line: the line outgrows a 1.5 GiB address space. The failed
    # allocation was taken for the end of the file ("Empty CSV file", or an empty graph).
    code = """
import resource, _nubrix as nb
resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
try:
    nb.Graph.from_csv("/dev/zero")
    print("loaded")
except MemoryError:
    print("MemoryError")
except Exception as e:
    print(type(e).__name__, e)
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "MemoryError"
