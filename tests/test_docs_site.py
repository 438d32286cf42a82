"""The documentation site: the README's links and its split into the user guide, and the built
site opened page by page in headless Chromium.

The browser tests need the built site: scripts/test.sh builds it (scripts/build_docs.sh) and
names its folder in NUBRIX_DOCS_DIR. By hand:

    scripts/build_docs.sh && NUBRIX_DOCS_DIR=build/docs/html .venv/bin/python -m pytest tests/test_docs_site.py
"""
from __future__ import annotations

import functools
import http.server
import os
import pkgutil
import re
import subprocess
import sys
import threading
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

from browser import chromium, console_errors, wait_for

ROOT = Path(__file__).resolve().parents[1]
SPLIT = ROOT / "scripts" / "split_readme.py"
GUIDE = ROOT / "docs" / "user_guide"
LINK = re.compile(r"(?<!!)\[([^\]]+)\]\(([^)\s]+)\)")
GALLERY = ("plot_route_fragility", "plot_location_tiles", "plot_county_index", "plot_progressive",
           "plot_betweenness", "plot_hazard", "plot_networkx_backend")


# --- The README and its user guide (no build needed) ---------------------------------------

def markdown_links(path: Path):
    """(text, target) of every markdown link outside code blocks."""
    in_fence = False
    for line in path.read_text().splitlines():
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
        elif not in_fence:
            yield from LINK.findall(line)


def test_readme_links_to_the_site_and_every_guide_page():
    readme = (ROOT / "README.md").read_text()
    assert "## Documentation" in readme
    assert "scripts/build_docs.sh" in readme and "build/docs/html" in readme
    targets = [target for _, target in markdown_links(ROOT / "README.md")]
    for target in targets:
        if not re.match(r"^[a-z]+:", target) and not target.startswith("#"):
            assert (ROOT / target.split("#")[0]).exists(), f"README.md links to a missing file: {target}"
    pages = sorted(p.name for p in GUIDE.glob("*.md") if p.name != "index.md")
    assert len(pages) >= 10
    for page in pages:
        assert f"docs/user_guide/{page}" in targets, f"README.md does not link to docs/user_guide/{page}"


def test_guide_pages_are_all_in_the_index():
    index = (GUIDE / "index.md").read_text()
    toctree = re.search(r"```\{toctree\}\n(.*?)```", index, re.S).group(1)
    listed = [line.strip() for line in toctree.splitlines() if line.strip() and not line.startswith(":")]
    assert sorted(listed) == sorted(p.stem for p in GUIDE.glob("*.md") if p.name != "index.md")


def test_guide_pages_link_only_to_pages_of_the_site():
    """Links to files of the repository would break on the site: the split turns them into code."""
    for page in GUIDE.glob("*.md"):
        for text, target in markdown_links(page):
            if re.match(r"^[a-z]+:", target):
                continue
            path = target.split("#")[0]
            if path:
                resolved = (page.parent / path).resolve()
                assert resolved.is_relative_to(ROOT / "docs"), (page.name, target)
                # The gallery's pages are written by the build; the site test follows those links.
                assert resolved.exists() or resolved.is_relative_to(ROOT / "docs" / "auto_examples"), (page.name, target)


FULL_README = """\
# Tool

Intro text, [the API](#routing).

## Quick example

```python
x = 1
```

## Two commands

| a | b |
|---|---|

## Routing

See [the benchmark](bench/bench_ch.py), [`examples/demo.py`](examples/demo.py),
[Dask](https://dask.org) and [the pools](#pickle-and-pools).

```
## not a heading
### nor this
```

## Using Tool with Python

### Pickle and pools

Text of the subsection.

## Layout

- `core/` the core.
"""


def run_split(tmp_path, *extra):
    return subprocess.run([sys.executable, str(SPLIT), "--readme", str(tmp_path / "README.md"),
                           "--guide", str(tmp_path / "guide"), *extra],
                          check=True, capture_output=True, text=True).stdout


def test_split_moves_topic_sections_and_keeps_the_rest(tmp_path):
    (tmp_path / "README.md").write_text(FULL_README)
    run_split(tmp_path)
    readme = (tmp_path / "README.md").read_text()
    headings = re.findall(r"^## (.*)$", readme, re.M)
    assert headings == ["Quick example", "Two commands", "Documentation", "Layout"]
    assert readme.startswith("# Tool\n\nIntro text, [the API](docs/user_guide/routing.md).")
    assert "- [Routing](docs/user_guide/routing.md)" in readme
    assert "- [Using Tool with Python](docs/user_guide/using_tool_with_python.md)" in readme

    routing = (tmp_path / "guide" / "routing.md").read_text()
    assert "\n# Routing\n" in routing
    assert "the benchmark (`bench/bench_ch.py`), `examples/demo.py`," in routing
    assert "[Dask](https://dask.org)" in routing
    assert "[the pools](using_tool_with_python.md#pickle-and-pools)" in routing
    assert "```\n## not a heading\n### nor this\n```" in routing  # code is left as it is
    tools = (tmp_path / "guide" / "using_tool_with_python.md").read_text()
    assert "\n# Using Tool with Python\n\n## Pickle and pools\n\nText of the subsection.\n" in tools
    index = (tmp_path / "guide" / "index.md").read_text()
    assert "\nrouting\nusing_tool_with_python\n```" in index

    # Again on the split README: nothing changes.
    before = {p.name: p.read_text() for p in tmp_path.rglob("*.md")}
    assert "nothing to do" in run_split(tmp_path)
    assert {p.name: p.read_text() for p in tmp_path.rglob("*.md")} == before

    # From the full README once more (as after a merge): the same files.
    (tmp_path / "full.md").write_text(FULL_README)
    run_split(tmp_path, "--source", str(tmp_path / "full.md"))
    assert {p.name: p.read_text() for p in tmp_path.rglob("*.md") if p.name != "full.md"} == before


def test_split_adds_a_section_that_comes_back(tmp_path):
    (tmp_path / "README.md").write_text(FULL_README)
    run_split(tmp_path)
    readme = (tmp_path / "README.md").read_text()
    readme = readme.replace("## Layout", "## Frames\n\nResults as data frames.\n\n## Layout")
    (tmp_path / "README.md").write_text(readme)
    run_split(tmp_path)
    readme = (tmp_path / "README.md").read_text()
    assert "## Frames" not in readme
    assert readme.count("## Documentation") == 1
    assert "- [Frames](docs/user_guide/frames.md)" in readme
    assert "- [Routing](docs/user_guide/routing.md)" in readme
    assert (tmp_path / "guide" / "frames.md").read_text().endswith("# Frames\n\nResults as data frames.\n")
    assert "\nrouting\nusing_tool_with_python\nframes\n```" in (tmp_path / "guide" / "index.md").read_text()


def test_fresh_split_drops_the_pages_of_sections_gone(tmp_path):
    (tmp_path / "README.md").write_text(FULL_README)
    run_split(tmp_path)
    (tmp_path / "guide" / "notes.md").write_text("# Notes written by hand\n")
    renamed = FULL_README.replace("## Using Tool with Python", "## Python tools")
    (tmp_path / "full.md").write_text(renamed)
    run_split(tmp_path, "--source", str(tmp_path / "full.md"), "--fresh")
    pages = sorted(p.name for p in (tmp_path / "guide").glob("*.md"))
    assert pages == ["index.md", "notes.md", "python_tools.md", "routing.md"]
    assert "\nrouting\npython_tools\n```" in (tmp_path / "guide" / "index.md").read_text()
    readme = (tmp_path / "README.md").read_text()
    assert "using_tool_with_python" not in readme and "- [Python tools](docs/user_guide/python_tools.md)" in readme


def test_the_committed_split_is_what_the_script_leaves(tmp_path):
    """The README in the repository has no topic sections left to move."""
    (tmp_path / "README.md").write_text((ROOT / "README.md").read_text())
    assert "nothing to do" in run_split(tmp_path)
    assert not (tmp_path / "guide").exists()


# --- The built site in Chromium ---------------------------------------------------------------

def site_dir() -> Path:
    folder = os.environ.get("NUBRIX_DOCS_DIR")
    if not folder:
        pytest.skip("the documentation site is not built here; scripts/test.sh builds it, or by hand: "
                    "scripts/build_docs.sh && NUBRIX_DOCS_DIR=build/docs/html pytest tests/test_docs_site.py")
    path = Path(folder).resolve()
    if not (path / "index.html").is_file():
        pytest.fail(f"NUBRIX_DOCS_DIR={folder} holds no built site (no index.html)")
    return path


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def site():
    """(folder, base URL, {page path: what the browser saw}) for every page of the site."""
    folder = site_dir()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(QuietHandler, directory=str(folder)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"
    pages = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*.html")
                   if not p.relative_to(folder).parts[0].startswith("_static"))
    seen = {}
    try:
        with chromium() as driver:
            for page in pages:
                driver.get(base + page)
                wait_for(driver, "document.readyState === 'complete'")
                # Images the browser would load only when scrolled to are loaded now.
                driver.execute_script("document.querySelectorAll('img').forEach(i => i.loading = 'eager')")
                wait_for(driver, "Array.from(document.images).every(i => i.complete)")
                seen[page] = driver.execute_script("""return {
                    links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
                    ids: Array.from(document.querySelectorAll('[id], a[name]')).map(e => e.id || e.name),
                    images: Array.from(document.images).map(i => [i.currentSrc || i.src, i.naturalWidth, i.className]),
                    resources: performance.getEntriesByType('resource').map(r => r.name),
                    thumbnails: Array.from(document.querySelectorAll('.sphx-glr-thumbcontainer a')).map(a => a.href),
                };""")
                seen[page]["errors"] = console_errors(driver)
    finally:
        server.shutdown()
        server.server_close()
    return folder, base, seen


def test_every_page_opens_without_console_errors(site):
    _, _, seen = site
    errors = {page: info["errors"] for page, info in seen.items() if info["errors"]}
    assert not errors


def test_every_image_loads(site):
    _, _, seen = site
    broken = [(page, src) for page, info in seen.items() for src, width, _ in info["images"] if width == 0]
    assert not broken


def test_nothing_is_fetched_from_another_host(site):
    _, base, seen = site
    outside = [(page, url) for page, info in seen.items() for url in info["resources"]
               if not url.startswith(base) and not url.startswith("data:")]
    assert not outside


def target_page(folder: Path, base: str, url: str) -> str | None:
    """The site's file a URL of the site names, relative to the folder (None if outside)."""
    if not url.startswith(base):
        return None
    path = unquote(urlsplit(url).path)[1:]
    if path == "" or path.endswith("/"):
        path += "index.html"
    return path


def test_no_broken_internal_links(site):
    folder, base, seen = site
    broken = []
    for page, info in seen.items():
        for url in info["links"]:
            target = target_page(folder, base, url)
            if target is None:
                continue
            if not (folder / target).is_file():
                broken.append((page, url, "no such file"))
                continue
            fragment = unquote(urlsplit(url).fragment)
            if fragment and target.endswith(".html") and target in seen and fragment not in seen[target]["ids"]:
                broken.append((page, url, f"no #{fragment} on {target}"))
    assert not broken


def test_gallery_has_the_six_examples_each_with_its_picture(site):
    folder, base, seen = site
    index = seen["auto_examples/index.html"]
    examples = sorted({target_page(folder, base, url.split("#")[0]) for url in index["thumbnails"]})
    assert len(examples) >= 6, examples
    for name in GALLERY:
        assert f"auto_examples/{name}.html" in examples
    for page in examples:
        pictures = [(src, width) for src, width, cls in seen[page]["images"] if "sphx-glr-" in cls and "img" in cls]
        assert pictures, f"{page} shows no picture"
        assert all(width > 0 for _, width in pictures)
    thumbnails = [src for src, width, _ in index["images"] if "/_images/sphx_glr_" in src and "_thumb" in src]
    assert len(thumbnails) >= 6


def test_guide_getting_started_and_api_pages_are_built(site):
    folder, _, seen = site
    for name in ("index.html", "getting_started.html", "user_guide/index.html", "api/_nubrix.html",
                 "api/nubrix.html", "auto_examples/index.html"):
        assert name in seen
    for page in GUIDE.glob("*.md"):
        assert f"user_guide/{page.stem}.html" in seen


def test_api_reference_documents_every_public_name(site):
    """Every public name of the native module on its page, every public module of the package."""
    import _nubrix
    import nubrix

    _, _, seen = site
    native_ids = set(seen["api/_nubrix.html"]["ids"])
    # The ids of "_nubrix.Graph" lose the underscore as HTML ids do: "nubrix.Graph".
    missing = [name for name in dir(_nubrix) if not name.startswith("_")
               and not {f"_nubrix.{name}", f"nubrix.{name}"} & native_ids]
    assert not missing
    package_ids = set(seen["api/nubrix.html"]["ids"])
    modules = [info.name for info in pkgutil.iter_modules(nubrix.__path__) if not info.name.startswith("_")]
    assert modules
    assert all(f"module-nubrix.{name}" in package_ids for name in modules)
    assert "nubrix.network.Network" in package_ids
