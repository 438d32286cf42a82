"""Sphinx configuration of the Nubrix documentation site (scripts/build_docs.sh builds it).

Everything is local: no intersphinx, no fonts or scripts fetched from the network, so the
site builds and opens offline. The native module `_nubrix` and the package `nubrix` must be
importable (the installed module, or PYTHONPATH pointing at a build).
"""
from __future__ import annotations

import os
import pkgutil
import re
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
# The package `nubrix` of this checkout (the native module comes from the environment).
sys.path.insert(0, str(ROOT))
os.environ.setdefault("MPLBACKEND", "Agg")

import nubrix  # noqa: E402

project = "Nubrix"
author = "The Nubrix developers"
copyright = "The Nubrix developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "gallery/README.rst", "auto_examples/*.ipynb", "auto_examples/*.py",
                    "auto_examples/*.zip", "auto_examples/*.json", "auto_examples/*.md5"]

# MyST: anchors for headings (links such as page.md#section), GitHub-style markdown.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# API reference: docstrings as written, numpy- or Google-style sections through napoleon.
autosummary_generate = False  # the overview tables link into the one page of each module
autodoc_default_options = {"members": True, "undoc-members": True, "member-order": "bysource"}
autodoc_docstring_signature = True  # pybind11 puts the signature on the docstring's first line
autodoc_typehints = "signature"
autodoc_class_signature = "separated"
autodoc_inherit_docstrings = False
napoleon_numpy_docstring = True
napoleon_google_docstring = True
napoleon_use_rtype = False
# "Attributes:" sections as fields, not attribute entries that would clash with the properties
# autodoc documents anyway (a duplicate-description warning).
napoleon_use_ivar = True
nitpicky = False
add_module_names = False

# The gallery: every docs/gallery/plot_*.py runs at build time on the bundled Monaco extract.
sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "within_subsection_order": "FileNameSortKey",
    "show_memory": False,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "reference_url": {},
    "backreferences_dir": None,
    "plot_gallery": "True",
    # Run every example on each build: the module may have changed although the script has not.
    "run_stale_examples": True,
    # Its timing pages load jQuery and DataTables from a CDN: not written.
    "write_computation_times": False,
}

html_theme = "pydata_sphinx_theme"
html_title = "Nubrix"
html_theme_options = {
    "navbar_start": ["navbar-logo"],
    "navbar_center": ["navbar-nav"],
    "navbar_end": ["theme-switcher"],
    "navbar_persistent": ["search-button"],
    "header_links_before_dropdown": 6,
    "icon_links": [],
    "show_prev_next": True,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
    "use_edit_page_button": False,
}
# Without a default mode the theme logs "Got invalid theme mode" on a browser's first visit.
html_context = {"default_mode": "auto"}
# Pages without sub-pages get no (empty) section navigation.
html_sidebars = {"index": [], "getting_started": []}
html_static_path = ["_static"]
html_css_files = ["nubrix.css"]  # long code lines wrap
html_favicon = "_static/favicon.svg"  # else the browser asks for /favicon.ico, which is not there
html_show_sourcelink = False
html_copy_source = False
html_last_updated_fmt = None


def write_if_changed(path: Path, text: str) -> None:
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def write_native_summary(app):
    """Writes the overview tables of docs/api/_nubrix.rst (classes, enums, functions, each with
    its first line) and the module's constants (HAS_OPENMP, ...), which automodule leaves out
    for want of a source comment. Written at build time, so new names appear by themselves."""
    import _nubrix

    public = [name for name in dir(_nubrix) if not name.startswith("_")]
    kinds = {
        "Classes": [n for n in public if isinstance(getattr(_nubrix, n), type)
                    and not hasattr(getattr(_nubrix, n), "__members__")],
        "Enums": [n for n in public if isinstance(getattr(_nubrix, n), type)
                  and hasattr(getattr(_nubrix, n), "__members__")],
        "Functions": [n for n in public if callable(getattr(_nubrix, n))
                      and not isinstance(getattr(_nubrix, n), type)],
    }
    lines = [".. Written by docs/conf.py at build time.", "", ".. currentmodule:: _nubrix", ""]
    for title, names in kinds.items():
        if names:
            lines += [f".. rubric:: {title}", "", ".. autosummary::", "   :nosignatures:", ""]
            lines += [f"   {name}" for name in names] + [""]
    write_if_changed(DOCS / "api" / "_nubrix_summary.rst.inc", "\n".join(lines))

    constants = [n for n in public if not callable(getattr(_nubrix, n))]
    lines = [".. Written by docs/conf.py at build time: the constants of _nubrix.", ""]
    for name in constants:
        lines += [f".. autodata:: _nubrix.{name}", "   :annotation:", "",
                  f"   ``{getattr(_nubrix, name)!r}`` in this build.", ""]
    write_if_changed(DOCS / "api" / "_nubrix_constants.rst.inc", "\n".join(lines))


def write_package_modules(app):
    """Lists the public modules of the package `nubrix` for docs/api/nubrix.rst, so a module
    added to the package appears in the reference without editing the page."""
    # nubrix.nodes has a page of its own (docs/api/nodes.rst).
    names = sorted(info.name for info in pkgutil.iter_modules(nubrix.__path__)
                   if not info.name.startswith("_") and info.name != "nodes")
    lines = [".. Written by docs/conf.py at build time: one section per public module of nubrix.", ""]
    for name in names:
        title = f"``nubrix.{name}``"
        lines += [title, "-" * len(title), "", f".. automodule:: nubrix.{name}", ""]
    write_if_changed(DOCS / "api" / "nubrix_modules.rst.inc", "\n".join(lines))

    lines = [".. Written by docs/conf.py at build time: the functions of nubrix.nodes.", "",
             ".. currentmodule:: _nubrix", "", ".. autosummary::", "   :nosignatures:", ""]
    lines += [f"   {name}" for name in nubrix.nodes.__all__] + [""]
    write_if_changed(DOCS / "api" / "nodes_summary.rst.inc", "\n".join(lines))


# --- Docstrings as their authors write them -------------------------------------------------
# Docstrings are written for help() as much as for this site; a few habits of plain text that
# reST reads otherwise are turned into what the text means, so that they render as meant and do
# not break the build (warnings are errors).

OVERLOAD = re.compile(r"^(\d+)\. (\w+\(.*\)(?: -> .*)?)$")
STAR_NAME = re.compile(r"(?<![\w`*\\])(\*{1,2}[A-Za-z_]\w*)(?![\w*`])")
# |a - b| (an absolute value) would be a reference to an undefined substitution.
BARS = re.compile(r"(?<![\w`|])\|([^|`\s][^|`]*?)\|(?![\w`|_])")
NOT_PROSE = re.compile(r"^(\.\. |:|[-*+] |\d+[.)] |>>>|\||\+[-=])")


def indent(line: str) -> int:
    return len(line) - len(line.lstrip())


def plain_text_as_rest(app, what, name, obj, options, lines):
    """- pybind11 lists the overloads of a function as "1. name(a: int, **kwargs) -> None";
      their stars would open emphasis: each signature is shown as code.
    - Bare ``*args``, ``**kwargs`` and ``|a - b|`` in text are shown as code.
    - An indented block after a blank line under a prose paragraph (an example written as in
      Markdown, without "::") is a literal block, as the author meant; as a block quote its
      deeper lines would be an "unexpected indentation".
    Literal blocks, doctests and tables keep their text."""
    previous = ""  # the last non-blank line
    blank_before = False
    literal_from = None  # indentation of the "::" line whose literal block we are in
    result = []
    for line in lines:
        if line.strip() and literal_from is not None and indent(line) <= literal_from:
            literal_from = None
        if (line.strip() and blank_before and literal_from is None and indent(line) >= 2 and previous
                and indent(previous) == 0 and not previous.rstrip().endswith("::")
                and not NOT_PROSE.match(previous)):
            result += ["::", ""]
            literal_from = 0
        if literal_from is None and line.strip():
            match = OVERLOAD.match(line)
            if match and "``" not in line:
                line = f"{match.group(1)}. ``{match.group(2)}``"
            elif not re.match(r"^\s*(>>>|\.\.\.|\||\+[-=])", line):
                line = STAR_NAME.sub(r"``\1``", line)
                line = BARS.sub(r"``|\1|``", line)
            if line.rstrip().endswith("::"):
                literal_from = indent(line)
        if line.strip():
            previous = line
        blank_before = not line.strip()
        result.append(line)
    lines[:] = result


def napoleon_except_attributes(app):
    """Napoleon reads the first line of an attribute's or property's docstring as "type: text",
    so "Edges failed as (source, target): the lowest ..." would lose its start to a type that
    is no type. Those docstrings go unparsed; every other one still goes through napoleon."""
    from sphinx.ext import napoleon

    for listener in list(app.events.listeners["autodoc-process-docstring"]):
        if listener.handler is napoleon._process_docstring:
            app.disconnect(listener.id)

            def process(app, what, name, obj, options, lines):
                if what not in ("attribute", "property", "data"):
                    napoleon._process_docstring(app, what, name, obj, options, lines)

            app.connect("autodoc-process-docstring", process, priority=listener.priority)


def docstring_hooks(app):
    napoleon_except_attributes(app)
    # After napoleon (priority 500), on the reST it wrote.
    app.connect("autodoc-process-docstring", plain_text_as_rest, priority=600)


def setup(app):
    app.connect("builder-inited", write_package_modules)
    app.connect("builder-inited", write_native_summary)
    docstring_hooks(app)
