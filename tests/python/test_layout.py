"""The package's imports point down its layers, and no two of its parts import each other.

Every import counts, those inside functions too: a lazy import is still a
dependency, and the usual way a cycle hides.
"""

import ast
import textwrap
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2] / "python" / "korvex"
# Bottom to top: a module imports from its own layer or from the layers below.
LAYERS = (
    "runtime",
    "settings",
    "game",
    "network",
    "networks",
    "selfplay",
    "matches",
    "training",
    "viewing",
    "env",
    "openspiel",
    "play",
    "cli",
)


def module_names(root: Path, package: str) -> dict[str, Path]:
    """Every module under ``root`` by its dotted name (a package by its own name)."""
    names = {}
    for path in sorted(root.rglob("*.py")):
        parts = (package, *path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names[".".join(parts)] = path
    return names


def _imported(node: ast.AST, module: str, is_package: bool, known) -> list[str]:
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    if not isinstance(node, ast.ImportFrom):
        return []
    base = node.module or ""
    if node.level:
        parts = module.split(".")[: len(module.split(".")) - node.level + is_package]
        base = ".".join(parts + ([base] if base else []))
    # `from package import name` names a module when there is one of that name.
    return [
        f"{base}.{alias.name}" if f"{base}.{alias.name}" in known else base for alias in node.names
    ]


def import_graph(root: Path, package: str = "korvex") -> dict[str, set[str]]:
    """Module -> the package's modules it imports."""
    modules = module_names(root, package)
    graph = {}
    for name, path in modules.items():
        is_package = path.name == "__init__.py"
        found = set()
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            for target in _imported(node, name, is_package, modules):
                # `import a.b.c` depends on a.b.c; an unknown tail (an attribute) on its owner.
                while target and target not in modules:
                    target = target.rpartition(".")[0]
                if target and target != name and target != package:
                    found.add(target)
        graph[name] = found
    return graph


def _layer(module: str) -> int | None:
    parts = module.split(".")
    return LAYERS.index(parts[1]) if len(parts) > 1 and parts[1] in LAYERS else None


def upward_imports(graph: dict[str, set[str]]) -> list[str]:
    found = []
    for source, targets in sorted(graph.items()):
        for target in sorted(targets):
            low, high = _layer(source), _layer(target)
            if low is not None and high is not None and high > low:
                found.append(f"{source} imports {target}")
    return found


def _child(module: str, package: str) -> str | None:
    """The direct part of ``package`` that ``module`` lies in, if it lies inside."""
    if not module.startswith(package + "."):
        return None
    return package + "." + module[len(package) + 1 :].split(".")[0]


def cycles(graph: dict[str, set[str]]) -> list[str]:
    """Cycles among the direct parts (modules and subpackages) of every package."""
    packages = {m.rpartition(".")[0] for m in graph} - {""}
    found = []
    for package in sorted(packages):
        edges: dict[str, set[str]] = {}
        for source, targets in graph.items():
            a = _child(source, package)
            for target in targets:
                b = _child(target, package)
                if a and b and a != b:
                    edges.setdefault(a, set()).add(b)
        found += _cycles_in(edges)
    return found


def _cycles_in(edges: dict[str, set[str]]) -> list[str]:
    found, done = [], set()

    def visit(node: str, path: list[str]) -> None:
        if node in path:
            found.append(" -> ".join(path[path.index(node) :] + [node]))
            return
        if node in done:
            return
        for target in sorted(edges.get(node, ())):
            visit(target, path + [node])
        done.add(node)

    for node in sorted(edges):
        visit(node, [])
    return found


def test_every_top_level_part_has_a_layer():
    parts = {p.name for p in SOURCE.iterdir() if p.is_dir() and (p / "__init__.py").exists()}
    assert parts == set(LAYERS)


@pytest.fixture(scope="module")
def graph():
    found = import_graph(SOURCE)
    assert "korvex.cli.main" in found["korvex.__main__"]  # the tree was read
    return found


def test_imports_point_down_the_layers(graph):
    assert upward_imports(graph) == []


def test_no_two_parts_import_each_other(graph):
    assert cycles(graph) == []


def _tree(tmp_path: Path, files: dict[str, str]) -> Path:
    root = tmp_path / "korvex"
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    for folder in [root, *(p for p in root.rglob("*") if p.is_dir())]:
        (folder / "__init__.py").touch()
    return root


@pytest.mark.parametrize(
    "files, upward, cycle",
    [
        pytest.param(
            {"game/rules.py": "from korvex.cli import main\n", "cli/main.py": ""},
            ["korvex.game.rules imports korvex.cli.main"],
            [],
            id="upward",
        ),
        pytest.param(
            {
                "runtime/a.py": "def f():\n    from . import b\n",
                "runtime/b.py": "from .a import f\n",
            },
            [],
            ["korvex.runtime.a -> korvex.runtime.b -> korvex.runtime.a"],
            id="lazy-relative-cycle",
        ),
        pytest.param(
            {
                "selfplay/run.py": "from korvex.selfplay.pool.engine import E\n",
                "selfplay/pool/engine.py": "import korvex.selfplay.run\n",
            },
            [],
            ["korvex.selfplay.pool -> korvex.selfplay.run -> korvex.selfplay.pool"],
            id="subpackage-cycle",
        ),
        pytest.param(
            {
                "selfplay/pool/engine.py": "from ..engine import E\nfrom korvex.game import G\n",
                "selfplay/engine.py": "from korvex.runtime import child\n",
                "runtime/child.py": "",
                "game/__init__.py": "",
            },
            [],
            [],
            id="downward",
        ),
    ],
)
def test_the_check_finds_upward_imports_and_cycles(tmp_path, files, upward, cycle):
    graph = import_graph(_tree(tmp_path, files))
    assert upward_imports(graph) == upward
    assert cycles(graph) == cycle
