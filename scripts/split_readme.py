"""Moves the README's topic sections into the user guide of the documentation site.

    python scripts/split_readme.py                      # split README.md in place
    python scripts/split_readme.py --source FULL.md     # take the sections from another copy
                                                        # (say, a README as a merge left it)
    python scripts/split_readme.py --fresh              # the README has every topic section:
                                                        # the user guide is made anew from it

Every ``## `` section of the README except the ones it keeps (Install, Quick example, From
osmnx and GeoPandas, Two commands, Documentation, Layout) becomes docs/user_guide/<slug>.md, one page per section with
its ``###`` subsections, headings raised one level. docs/user_guide/index.md lists the pages
in a toctree, and README.md is rewritten to the intro, the kept sections and a Documentation
section (before Layout) that links to the site and to every user-guide page.

Running it again on a README whose topic sections are already moved changes nothing. A topic
section that reappears in the README (a merge added one) is moved too: a new page is added to
the end of the index, a page of the same name is replaced by the README's text.

Links of a moved section that point to files of the repository (``[the benchmark](bench/x.py)``)
become code text (``the benchmark (`bench/x.py`)``), since the site has no such pages; links
to sections of the README become links to their page.
"""
from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GUIDE = ROOT / "docs" / "user_guide"
KEPT = ("install", "installation", "quick example", "from osmnx and geopandas", "two commands", "documentation",
        "layout")
ORIGIN = "<!-- Moved from README.md by scripts/split_readme.py. -->"
FENCE = re.compile(r"^\s*(```|~~~)")
LINK = re.compile(r"(?<!!)\[([^\]]+)\]\(([^)\s]+)\)")


def slug(title: str) -> str:
    """'Threads, processes and bad input' -> 'threads_processes_and_bad_input'."""
    return re.sub(r"[^a-z0-9]+", "_", title.lower()).strip("_")


def anchor(title: str) -> str:
    """The GitHub (and MyST) anchor of a heading."""
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


def sections(text: str) -> tuple[list[str], list[tuple[str, list[str]]]]:
    """The lines before the first ``## `` heading, and (title, lines) per ``## `` section;
    headings inside fenced code blocks are text."""
    intro: list[str] = []
    parts: list[tuple[str, list[str]]] = []
    in_fence = False
    for line in text.splitlines():
        if FENCE.match(line):
            in_fence = not in_fence
        if not in_fence and line.startswith("## "):
            parts.append((line[3:].strip(), [line]))
        elif parts:
            parts[-1][1].append(line)
        else:
            intro.append(line)
    return intro, parts


def kept(title: str) -> bool:
    return title.lower() in KEPT


def rewrite_links(lines: list[str], moved_anchors: dict[str, str], from_guide: bool) -> list[str]:
    """Links to README sections -> their user-guide page; in a moved section, links to files
    of the repository -> code text."""
    out = []
    in_fence = False
    for line in lines:
        if FENCE.match(line):
            in_fence = not in_fence
        if in_fence:
            out.append(line)
            continue

        def fix(m: re.Match) -> str:
            text, target = m.group(1), m.group(2)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:
                return m.group(0)
            if target.startswith("#"):
                page = moved_anchors.get(target[1:])
                if page is None:
                    return m.group(0) if not from_guide else f"{text} (README.md{target})"
                return f"[{text}]({page if from_guide else 'docs/user_guide/' + page})"
            if from_guide:
                path = target.lstrip("./")
                if text.strip("`") == path:
                    return text if text.startswith("`") else f"`{text}`"
                return f"{text} (`{path}`)"
            return m.group(0)

        out.append(LINK.sub(fix, line))
    return out


def page_text(title: str, lines: list[str], moved_anchors: dict[str, str]) -> str:
    """A README section as a page: one heading level up, links fixed."""
    body = []
    in_fence = False
    for line in lines:
        if FENCE.match(line):
            in_fence = not in_fence
        if not in_fence and re.match(r"^#{2,6} ", line):
            line = line[1:]
        body.append(line)
    body = rewrite_links(body, moved_anchors, from_guide=True)
    while body and not body[-1].strip():
        body.pop()
    return ORIGIN + "\n\n" + "\n".join(body) + "\n"


def index_order() -> list[str]:
    """The pages listed by the user guide's index, in order."""
    index = GUIDE / "index.md"
    if not index.exists():
        return []
    text = index.read_text()
    block = re.search(r"```\{toctree\}\n(.*?)```", text, re.S)
    if not block:
        return []
    return [line.strip() for line in block.group(1).splitlines()
            if line.strip() and not line.startswith(":")]


def page_title(page: str) -> str:
    for line in (GUIDE / f"{page}.md").read_text().splitlines():
        if line.startswith("# "):
            return line[2:].strip()
    return page


def index_text(pages: list[str]) -> str:
    return "\n".join([
        "# User guide",
        "",
        "What each family of the library computes, its exact meaning on corner cases, and what it",
        "costs on real networks. The [API reference](../api/index.md) lists every argument; the",
        "[gallery](../auto_examples/index.rst) shows the analyses at work.",
        "",
        "```{toctree}",
        ":maxdepth: 2",
        "",
        *pages,
        "```",
        "",
    ])


def documentation_section(pages: list[str]) -> list[str]:
    lines = [
        "## Documentation",
        "",
        "The documentation site (getting started, a user guide, the API reference generated from",
        "the docstrings, and a gallery of analyses run on the bundled Monaco extract) is built from",
        "[`docs/`](docs/index.md) with Sphinx by `scripts/build_docs.sh [--out DIR]` into",
        "`build/docs/html/` (open `build/docs/html/index.html`); the test command builds and checks",
        "it too. The user guide's pages read on a code host as well:",
        "",
    ]
    lines += [f"- [{page_title(page)}](docs/user_guide/{page}.md)" for page in pages]
    return lines + [""]


def main(argv: list[str] | None = None) -> int:
    global GUIDE
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readme", type=Path, default=ROOT / "README.md", help="the README to rewrite")
    parser.add_argument("--source", type=Path, help="take the sections from this file (default: the README)")
    parser.add_argument("--guide", type=Path, default=GUIDE, help="the user guide's folder (default docs/user_guide)")
    parser.add_argument("--fresh", action="store_true",
                        help="first remove the pages an earlier split wrote, so that only the README's sections remain")
    args = parser.parse_args(argv)
    GUIDE = args.guide.resolve()

    intro, parts = sections((args.source or args.readme).read_text())
    moved = [(title, lines) for title, lines in parts if not kept(title)]
    if not moved and args.source is None:
        print("split_readme: the README has no topic sections left to move; nothing to do")
        return 0

    GUIDE.mkdir(parents=True, exist_ok=True)
    if args.fresh:
        for page in GUIDE.glob("*.md"):
            if page.read_text().startswith(ORIGIN):
                page.unlink()
        (GUIDE / "index.md").unlink(missing_ok=True)
    order = [page for page in index_order() if (GUIDE / f"{page}.md").exists()]
    moved_anchors = {}
    for title, lines in moved:
        moved_anchors[anchor(title)] = f"{slug(title)}.md"
        for line in lines:
            if line.startswith("### "):
                moved_anchors[anchor(line[4:])] = f"{slug(title)}.md#{anchor(line[4:])}"
    for title, lines in moved:
        page = slug(title)
        (GUIDE / f"{page}.md").write_text(page_text(title, lines, moved_anchors))
        if page not in order:
            order.append(page)
    (GUIDE / "index.md").write_text(index_text(order))

    readme = rewrite_links(intro, moved_anchors, from_guide=False)
    wrote_docs = False
    for title, lines in parts:
        if not kept(title):
            continue
        if title.lower() == "documentation":
            continue  # written anew below
        if title.lower() == "layout" and not wrote_docs:
            readme += documentation_section(order)
            wrote_docs = True
        readme += rewrite_links(lines, moved_anchors, from_guide=False)
    if not wrote_docs:
        readme += documentation_section(order)
    while readme and not readme[-1].strip():
        readme.pop()
    args.readme.write_text("\n".join(readme) + "\n")
    print(f"split_readme: {len(moved)} section(s) moved to {GUIDE}: "
          + ", ".join(slug(t) for t, _ in moved))
    return 0


if __name__ == "__main__":
    sys.exit(main())
