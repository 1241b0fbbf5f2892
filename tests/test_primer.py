"""The setup guide writer and the zorvane-setup command."""

from __future__ import annotations

import ast
import importlib
import inspect
import re
import subprocess
import sys
from importlib import resources
from pathlib import Path

import pytest

from zorvane import primer
from zorvane.tuning.mapping import CUSTOMIZABLE_YAML_FILES

PACKAGE = Path(__file__).resolve().parent.parent / "src" / "zorvane"
SETTINGS = PACKAGE / "config" / "settings.py"
MISSING = "Recurso primer.md não encontrado. Instale o pacote novamente: pip install zorvane"


def guide() -> str:
    return resources.files("zorvane").joinpath("primer.md").read_text(encoding="utf-8")


def created_line(path: Path) -> str:
    return (
        f"Arquivo criado: {path}. Compartilhe este arquivo com o Copilot para configurar o projeto conforme o guia.\n"
    )


def test_the_packaged_guide_covers_the_client_files_and_the_settings():
    text = guide()
    assert text.startswith("# ")
    for name in CUSTOMIZABLE_YAML_FILES:
        assert f"`{name}`" in text
    # every variable the configuration reads is documented
    read = set(re.findall(r'_env_\w+\(\s*"([A-Z_]+)"', SETTINGS.read_text(encoding="utf-8")))
    assert read and {name for name in read if f"`{name}`" not in text} == set()


def package_sources() -> str:
    return "\n".join(p.read_text(encoding="utf-8") for p in sorted(PACKAGE.rglob("*")) if p.suffix in {".cpp", ".py"})


def resolve(dotted: str):
    """The object a dotted name such as zorvane.utils.tracing.configure_tracing names."""
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:cut]))
        except ModuleNotFoundError:
            continue
        for name in parts[cut:]:
            found = getattr(found, name)
        return found
    raise AssertionError(dotted)


def test_every_setting_and_file_the_guide_names_is_one_the_code_reads():
    text, sources = guide(), package_sources()
    settings = set(re.findall(r"`([A-Z][A-Z0-9]*_[A-Z0-9_]+)`", text))
    sdk_source = inspect.getsource(importlib.import_module("agents.tracing.provider"))
    assert '"OPENAI_AGENTS_DISABLE_TRACING"' in sdk_source  # the SDK's own switch
    assert {name for name in settings - {"OPENAI_AGENTS_DISABLE_TRACING"} if f'"{name}"' not in sources} == set()
    files = set(re.findall(r"`(\w+\.ya?ml)`", text))
    assert {name for name in files if name not in CUSTOMIZABLE_YAML_FILES and name not in sources} == set()
    for dotted in set(re.findall(r"`(zorvane(?:\.\w+)+)[`(]", text)):
        resolve(dotted)


def test_the_guide_s_python_examples_run_as_written():
    blocks = re.findall(r"```python\n(.*?)```", guide(), re.S)
    assert blocks
    for block in blocks:
        compile(block, "primer.md", "exec")  # a module, as the user pastes it: no bare await
        tree = ast.parse(block)
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.module.split(".")[0] in {"zorvane", "agents"}:
                for alias in node.names:
                    resolve(f"{node.module}.{alias.name}")


@pytest.mark.parametrize(
    "given, written",
    [
        (None, "zorvane_primer.md"),
        ("guia.md", "guia.md"),
        ("docs/novo/guia.md", "docs/novo/guia.md"),
        (Path("docs") / "guia.md", "docs/guia.md"),
    ],
)
def test_setup_writes_the_guide_and_names_the_absolute_path(tmp_path, monkeypatch, capsys, given, written):
    monkeypatch.chdir(tmp_path)
    target = tmp_path / written
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text("velho", encoding="utf-8")  # replaced without asking
    result = primer.setup() if given is None else primer.setup(path=given)
    assert result == str(target.resolve()) and Path(result).is_absolute()
    assert target.read_text(encoding="utf-8") == guide()
    assert capsys.readouterr().out == created_line(target.resolve())


def test_setup_creates_missing_folders_of_a_relative_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = primer.setup("a/b/c/guia.md")
    assert result == str(tmp_path / "a" / "b" / "c" / "guia.md")
    assert Path(result).read_text(encoding="utf-8") == guide()


def test_a_missing_resource_is_an_incomplete_installation(tmp_path, monkeypatch):
    empty = tmp_path / "pkg"
    empty.mkdir()
    monkeypatch.setattr(primer, "files", lambda package: empty)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as caught:
        primer.setup("out/guia.md")
    assert str(caught.value) == MISSING
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pkg"]  # nothing written, no folder made


@pytest.mark.parametrize("value, got", [(3, "int"), (b"guia.md", "bytes")])
def test_setup_refuses_other_kinds_of_path(tmp_path, monkeypatch, value, got):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as caught:
        primer.setup(value)
    assert str(caught.value) == f"Argument 'path' has incorrect type (expected str or Path, got {got})"
    assert list(tmp_path.iterdir()) == []


def test_setup_errors_of_the_destination_propagate(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "pasta").mkdir()
    with pytest.raises(IsADirectoryError):
        primer.setup("pasta")
    (tmp_path / "arquivo").write_text("", encoding="utf-8")
    with pytest.raises((FileExistsError, NotADirectoryError)):
        primer.setup("arquivo/guia.md")


def test_signatures_and_documentation():
    assert primer.setup.__annotations__ == {"path": "Optional[Union[str, Path]]", "return": "str"}
    assert inspect.signature(primer.setup).parameters["path"].default is None
    assert primer.setup.__doc__.startswith("Grava o guia de setup do Copilot em um arquivo no projeto do usuário.")
    assert str(inspect.signature(primer.main)) == "() -> 'None'"
    assert primer.main.__doc__ == "Entry point para o comando de linha zorvane-setup."


@pytest.mark.parametrize("argv, written", [([], "zorvane_primer.md"), (["saida/guia.md"], "saida/guia.md")])
def test_main_writes_and_exits_zero(tmp_path, monkeypatch, capsys, argv, written):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["zorvane-setup", *argv])
    with pytest.raises(SystemExit) as caught:
        primer.main()
    assert caught.value.code == 0
    assert (tmp_path / written).read_text(encoding="utf-8") == guide()
    assert capsys.readouterr().out == created_line(tmp_path / written)


# -- the installed console command ---------------------------------------------


def installed_command() -> Path:
    command = Path(sys.executable).parent / "zorvane-setup"
    if not command.exists():
        pytest.skip(
            "zorvane-setup is not installed beside this interpreter; "
            "scripts/test.sh installs the package and runs this test against it"
        )
    return command


@pytest.mark.parametrize(
    "argv, status, written",
    [
        ([], 0, "zorvane_primer.md"),
        (["docs/guia.md"], 0, "docs/guia.md"),
        (["--help"], 0, None),
        (["um.md", "dois.md"], 2, None),
    ],
)
def test_the_console_command(tmp_path, argv, status, written):
    command = installed_command()
    done = subprocess.run([str(command), *argv], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stderr
    if written:
        assert (tmp_path / written).read_text(encoding="utf-8") == guide()
        assert done.stdout == created_line(tmp_path / written)
    else:
        assert list(tmp_path.iterdir()) == []
    if argv == ["--help"]:
        assert "Gera o guia de setup do Copilot no projeto." in done.stdout
        assert "zorvane_primer.md no" in done.stdout and "output" in done.stdout
    if status == 2:
        assert done.stderr.startswith("usage: zorvane-setup")
