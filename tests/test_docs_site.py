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
           "plot_betweenness", "plot_hazard", "plot_flood_raster",
           "plot_networkx_backend")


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


def requirement_names(path: Path) -> set[str]:
    """The distributions a requirements file installs, following its -r lines; an extra counts
    as the name of what it brings ("dask[distributed]" gives dask and distributed)."""
    names = set()
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("-r "):
            names |= requirement_names(path.parent / line[3:].strip())
        elif line:
            match = re.match(r"([A-Za-z0-9_.-]+)(?:\[([^\]]+)\])?", line)
            names.add(match.group(1).lower())
            names |= {extra.strip().lower() for extra in (match.group(2) or "").split(",") if extra.strip()}
    return names


def imported_modules(source: str, top_level_only: bool) -> set[str]:
    """Top-level names of the modules a script imports (at module level only, if asked), and of
    those the package's require() loads there."""
    import ast

    tree = ast.parse(source)
    nodes = tree.body if top_level_only else list(ast.walk(tree))
    found = set()
    for node in nodes:
        if isinstance(node, ast.Import):
            found |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            found.add(node.module.split(".")[0])
        run_at_import = top_level_only and not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))
        for call in ast.walk(node) if run_at_import else []:
            if isinstance(call, ast.Call) and getattr(call.func, "id", None) == "require" and call.args \
                    and isinstance(call.args[0], ast.Constant):
                found.add(call.args[0].value.split(".")[0])
    return found


def test_the_docs_requirements_install_what_the_build_imports():
    """The site build imports every public module of nubrix (the API reference) and runs the
    gallery: each library they import is installed by requirements-docs.txt, or by nubrix itself."""
    installed = requirement_names(ROOT / "requirements-docs.txt") | {"numpy"}  # nubrix's own dependency
    first_party = {"nubrix", "_nubrix", "_nubrix_nx"} | set(sys.stdlib_module_names)
    needed = {}
    for module in (ROOT / "nubrix").rglob("*.py"):
        if not any(part.startswith("_") and part != "__init__.py" for part in module.relative_to(ROOT).parts):
            for name in imported_modules(module.read_text(), top_level_only=True) - first_party:
                needed.setdefault(name, module.name)
    for script in (ROOT / "docs" / "gallery").glob("*.py"):
        for name in imported_modules(script.read_text(), top_level_only=False) - first_party:
            needed.setdefault(name, script.name)
    missing = {name: where for name, where in needed.items() if name.lower() not in installed}
    assert not missing, f"imported by the site build, not in requirements-docs.txt: {missing}"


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
                    code: Array.from(document.querySelectorAll('pre')).map(p => p.textContent),
                    overflowing: Array.from(document.querySelectorAll('pre'))
                        .filter(p => p.scrollWidth > p.clientWidth + 1).map(p => p.textContent.slice(0, 80)),
                    frames: Array.from(document.querySelectorAll('iframe')).map(f => (f.srcdoc || '').length),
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
    # The node-number layer has a page of its own; every other module is on the package's page.
    package_ids = set(seen["api/nubrix.html"]["ids"]) | set(seen["api/nodes.html"]["ids"])
    modules = [info.name for info in pkgutil.iter_modules(nubrix.__path__) if not info.name.startswith("_")]
    assert {"network", "results", "nodes"} <= set(modules)
    missing = [name for name in modules if f"module-nubrix.{name}" not in package_ids]
    assert not missing
    assert "nubrix.network.Network" in package_ids


# --- Pages that teach: pictures, the analyst's path, code that wraps ---------------------------

ANALYST_PATH = ("plot_01_osmnx_route_fragility", "plot_02_osmnx_location_fragility", "plot_03_osmnx_betweenness")
# Guide pages without a figure: they compute nothing to draw (loaders of data the package does
# not carry, threads and errors).
WITHOUT_FIGURE = {"index", "other_datasets", "threads_processes_interrupts_and_bad_input"}


def pictures(info):
    """The images of a page that loaded (naturalWidth > 0), by file name."""
    return [urlsplit(src).path.rsplit("/", 1)[-1] for src, width, _ in info["images"] if width > 0]


def test_the_landing_page_shows_a_picture_and_the_quick_example(site):
    _, _, seen = site
    landing = seen["index.html"]
    assert "sphx_glr_plot_01_osmnx_route_fragility_001.png" in pictures(landing)
    code = "\n".join(landing["code"])
    assert "nubrix.Network.from_osm(nubrix.datasets.monaco())" in code
    assert "network.route_fragility(" in code and "nubrix.explore(" in code


def test_the_gallery_starts_with_the_analysts_path(site):
    folder, base, seen = site
    index = seen["auto_examples/index.html"]
    order = list(dict.fromkeys(target_page(folder, base, url.split("#")[0]) for url in index["thumbnails"]))
    assert order[:3] == [f"auto_examples/{name}.html" for name in ANALYST_PATH], order
    for name in ANALYST_PATH:
        page = seen[f"auto_examples/{name}.html"]
        code = "\n".join(page["code"])
        for step in ("ox.graph_from_xml", "nubrix.Network.from_networkx", "nubrix.to_geodataframe(",
                     "nubrix.explore(", ".plot("):
            assert step in code, (name, step)
        assert any(p.startswith(f"sphx_glr_{name}_") for p in pictures(page)), name  # the static map
        assert page["frames"] and min(page["frames"]) > 10000, name  # the interactive map, inline


def test_every_guide_page_that_computes_shows_its_figure(site):
    _, _, seen = site
    missing = []
    for page in sorted(GUIDE.glob("*.md")):
        if page.stem in WITHOUT_FIGURE:
            continue
        shown = [p for p in pictures(seen[f"user_guide/{page.stem}.html"]) if p.startswith("sphx_glr_")]
        if not shown:
            missing.append(page.stem)
    assert not missing


def test_long_code_lines_wrap(site):
    _, _, seen = site
    long_lines = [(page, line) for page, info in seen.items() for block in info["code"]
                  for line in block.splitlines() if len(line) > 110]
    assert long_lines, "no code line long enough to need wrapping: the check would prove nothing"
    overflowing = {page: info["overflowing"] for page, info in seen.items() if info["overflowing"]}
    assert not overflowing


def test_docs_and_gallery_read_no_checkout_paths():
    """Getting started, the landing page and the gallery run from an installed wheel: the
    sample data comes from the package (nubrix.datasets), never from a checkout's folders."""
    texts = {path.name: path.read_text() for path in [ROOT / "docs" / "index.md", ROOT / "docs" / "getting_started.md",
                                                     *sorted((ROOT / "docs" / "gallery").glob("*.py"))]}
    for name, text in texts.items():
        for checkout in ("examples/data", '"examples"', "parents[", "__file__"):
            assert checkout not in text, (name, checkout)
    assert all("datasets.monaco()" in text for name, text in texts.items() if name.startswith("plot_"))
