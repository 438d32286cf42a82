"""The benchmark scripts' imports: each takes what it shares with others from bench/common.py
alone, besides the extension module and third-party peers. No benchmark imports another one
(nor tests/ or examples/ directly), so none runs another's module-level code on import and
none can form an import circle; common.py is the one place that reaches the tests' references."""
import ast
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
SCRIPTS = sorted(p for p in BENCH.glob("*.py") if p.name != "common.py")
# Modules of this project that a benchmark could reach with the right sys.path.
PROJECT = {p.stem for folder in ("bench", "tests", "examples", "scripts") for p in (ROOT / folder).glob("*.py")}


def imports(tree):
    """(top-level module name, line) of every import statement, at any depth of the file."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from ((alias.name.split(".")[0], node.lineno) for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            yield ("." if node.level else node.module.split(".")[0]), node.lineno


def names_from_common(tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module == "common":
            yield from ((alias.name, node.lineno) for alias in node.names)


def test_the_benchmark_folder_holds_scripts():
    assert len(SCRIPTS) > 10 and (BENCH / "common.py").is_file()


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_a_benchmark_imports_only_common_and_the_module_from_the_project(script):
    text = script.read_text(encoding="utf-8")
    tree = ast.parse(text, filename=str(script))
    faults = [f"line {line}: imports {module}" for module, line in imports(tree)
              if module == "." or (module in PROJECT and module != "common")]
    faults += [f"line {node.lineno}: changes sys.path" for node in ast.walk(tree)
               if isinstance(node, ast.Attribute) and node.attr == "path"
               and isinstance(node.value, ast.Name) and node.value.id == "sys"]
    faults += [f"line {node.lineno}: loads a module by name" for node in ast.walk(tree)
               if isinstance(node, ast.Call) and getattr(node.func, "attr", getattr(node.func, "id", None))
               in ("import_module", "__import__", "run_module", "run_path", "spec_from_file_location")]
    assert not faults, f"{script.name}: " + "; ".join(faults)


def test_common_imports_no_benchmark_and_has_every_name_taken_from_it():
    tree = ast.parse((BENCH / "common.py").read_text(encoding="utf-8"))
    benchmarks = {p.stem for p in SCRIPTS}
    assert not [module for module, _ in imports(tree) if module in benchmarks | {"."}]
    defined = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    defined |= {target.id for node in tree.body if isinstance(node, ast.Assign)
                for target in node.targets if isinstance(target, ast.Name)}
    defined |= {alias.asname or alias.name for node in tree.body if isinstance(node, (ast.Import, ast.ImportFrom))
                for alias in node.names}
    missing = [f"{script.name} line {line}: {name}" for script in SCRIPTS
               for name, line in names_from_common(ast.parse(script.read_text(encoding="utf-8")))
               if name not in defined]
    assert not missing
