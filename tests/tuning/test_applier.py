"""The YAML applier: edits by change type, applying in place, the review folder and copy-back.

Everything runs on real folders of YAML files under ``tmp_path``. Dry runs and
refusals are checked by hashing the whole tree before and after.
"""

from __future__ import annotations

import copy
import hashlib
import inspect
import json
import os
import stat
import subprocess
import sys
import threading
import time
import typing
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace

import pytest
import yaml

from zorvane.tuning import applier
from zorvane.tuning.suggestions import Suggestion

TRIAGE = (
    "# roteamento da triagem\n"
    "keywords:\n  farewell_agent:\n  - tchau\n  knowledge_agent:\n    keywords:\n    - manual\n    owner: docs\n"
)
ESCALATION = "triggers:\n  explicit_request:\n  - quero um atendente\n  frustration:\n  - absurdo\n"


def keyword(word, target="farewell_agent", yaml_file="triage_config.yaml"):
    return Suggestion(
        yaml_file=yaml_file,
        change_type="add_triage_keyword",
        payload={"target_agent": target, "keyword": word},
        agent_name="Triage Agent",
        reason="feedback",
    )


def trigger(phrase, yaml_file="escalation_config.yaml"):
    return Suggestion(yaml_file=yaml_file, change_type="add_escalation_trigger", payload={"trigger_phrase": phrase})


def no_edit(yaml_file="triage_config.yaml"):
    return Suggestion(yaml_file=yaml_file, change_type="feedback_ensure_reclamacao")


def digest(root: Path) -> dict:
    """Every entry under root: files by content and mode, links by target, folders by name."""
    seen = {}
    for path in sorted(root.rglob("*")):
        rel = str(path.relative_to(root))
        if path.is_symlink():
            seen[rel] = ("link", os.readlink(path))
        elif path.is_dir():
            seen[rel] = ("dir",)
        else:
            seen[rel] = ("file", hashlib.sha256(path.read_bytes()).hexdigest(), path.stat().st_mode)
    return seen


def load(path: Path):
    return yaml.safe_load(path.read_text(encoding="utf-8"))


@pytest.fixture
def root(tmp_path):
    """templates/acme with a triage and an escalation file; an outside file beside templates/."""
    templates = tmp_path / "templates"
    client = templates / "acme"
    client.mkdir(parents=True)
    (client / "triage_config.yaml").write_text(TRIAGE, encoding="utf-8")
    (client / "escalation_config.yaml").write_text(ESCALATION, encoding="utf-8")
    (tmp_path / "outside.yaml").write_text("keywords: {}\n", encoding="utf-8")
    return templates


# -- edits by change type -------------------------------------------------------


@pytest.mark.parametrize(
    "data, payload, expected",
    [
        # stripped and appended after the existing keyword; a present one is not repeated
        ({"keywords": {"a": ["oi"]}}, {"target_agent": "a", "keyword": "  tchau "}, {"keywords": {"a": ["oi", "tchau"]}}),
        ({"keywords": {"a": ["oi"]}}, {"target_agent": "a", "keyword": "oi"}, {"keywords": {"a": ["oi"]}}),
        # containment is case-sensitive and stored elements are not trimmed
        ({"keywords": {"a": ["Oi", "tchau "]}}, {"target_agent": "a", "keyword": "tchau"},
         {"keywords": {"a": ["Oi", "tchau ", "tchau"]}}),
        # no section, an empty one, or one of another kind: a fresh mapping
        ({"name": "x"}, {"target_agent": "a", "keyword": "k"}, {"name": "x", "keywords": {"a": ["k"]}}),
        ({"keywords": {}, "z": 1}, {"target_agent": "a", "keyword": "k"}, {"keywords": {"a": ["k"]}, "z": 1}),
        ({"keywords": ["loose"]}, {"target_agent": "a", "keyword": "k"}, {"keywords": {"a": ["k"]}}),
        # a mapping entry gains its own keywords list; its other keys stay
        ({"keywords": {"a": {"owner": "x"}}}, {"target_agent": "a", "keyword": "k"},
         {"keywords": {"a": {"owner": "x", "keywords": ["k"]}}}),
        ({"keywords": {"a": {"keywords": ["j"], "owner": "x"}}}, {"target_agent": "a", "keyword": "k"},
         {"keywords": {"a": {"keywords": ["j", "k"], "owner": "x"}}}),
        # a single text entry is replaced by a one-element list
        ({"keywords": {"a": "solo"}}, {"target_agent": "a", "keyword": "k"}, {"keywords": {"a": ["k"]}}),
        # target used as it comes, not trimmed
        ({"keywords": {"a": ["x"]}}, {"target_agent": " a", "keyword": "k"}, {"keywords": {"a": ["x"], " a": ["k"]}}),
        # empty target or keyword: nothing happens
        ({"keywords": {"a": ["x"]}}, {"target_agent": "", "keyword": "k"}, {"keywords": {"a": ["x"]}}),
        ({"keywords": {"a": ["x"]}}, {"target_agent": "a", "keyword": "   "}, {"keywords": {"a": ["x"]}}),
        ({"keywords": {"a": ["x"]}}, {"target_agent": "a", "keyword": None}, {"keywords": {"a": ["x"]}}),
        ({}, {}, {}),
    ],
)
def test_keyword_edit(data, payload, expected):
    assert applier._apply_add_triage_keyword(data, payload) is None
    assert data == expected
    assert list(data) == list(expected)  # a new section goes last, an existing key keeps its place


@pytest.mark.parametrize(
    "data, phrase, expected",
    [
        ({"name": "x"}, " humano ", {"name": "x", "triggers": {"explicit_request": ["humano"]}}),
        ({"triggers": {"explicit_request": ["a"], "other": ["b"]}}, "c",
         {"triggers": {"explicit_request": ["a", "c"], "other": ["b"]}}),
        ({"triggers": {"explicit_request": ["a"]}}, "a", {"triggers": {"explicit_request": ["a"]}}),
        ({"triggers": ["loose"], "z": 1}, "c", {"triggers": {"explicit_request": ["c"]}, "z": 1}),
        ({"triggers": {"other": ["b"]}}, "c", {"triggers": {"other": ["b"], "explicit_request": ["c"]}}),
        # a single text is the client's own shape: left as it is
        ({"triggers": {"explicit_request": "só texto"}}, "c", {"triggers": {"explicit_request": "só texto"}}),
        ({"triggers": ["loose"]}, "  ", {"triggers": ["loose"]}),
    ],
)
def test_trigger_edit(data, phrase, expected):
    assert applier._apply_add_escalation_trigger(data, {"trigger_phrase": phrase}) is None
    assert data == expected
    assert list(data) == list(expected)


@pytest.mark.parametrize(
    "change_type, payload, ran",
    [
        ("add_triage_keyword", {"target_agent": "a", "keyword": "k"}, True),
        ("add_escalation_trigger", {"trigger_phrase": "p"}, True),
        ("add_triage_keyword", None, True),  # an empty payload still runs the edit, which does nothing
        ("add_escalation_trigger", {}, True),
        ("feedback_ensure_reclamacao", {"target_agent": "a", "keyword": "k"}, False),
        ("Add_Triage_Keyword", {"target_agent": "a", "keyword": "k"}, False),
        ("add_triage_keyword ", {"target_agent": "a", "keyword": "k"}, False),
        ("", {"target_agent": "a", "keyword": "k"}, False),
    ],
)
def test_dispatch_by_change_type(change_type, payload, ran):
    data = {"keywords": {"a": ["x"]}}
    before = copy.deepcopy(data)
    # any object with the two attributes will do
    suggestion = SimpleNamespace(change_type=change_type, payload=payload)
    assert applier._apply_suggestion_to_data(data, suggestion) is ran
    changed = ran and payload
    assert (data != before) == bool(changed)


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: applier._apply_suggestion_to_data(Mapping(), no_edit()),
         "Argument 'data' has incorrect type (expected dict, got Mapping)"),
        (lambda: applier._apply_add_triage_keyword({}, None),
         "Argument 'payload' has incorrect type (expected dict, got NoneType)"),
        (lambda: applier._apply_add_escalation_trigger([], {}),
         "Argument 'data' has incorrect type (expected dict, got list)"),
    ],
)
def test_edits_refuse_other_kinds_of_mapping(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_edit_errors_propagate():
    with pytest.raises(AttributeError):
        applier._apply_add_triage_keyword({}, {"target_agent": "a", "keyword": 7})
    with pytest.raises(AttributeError):  # a text under the entry's keywords cannot take an append
        applier._apply_add_triage_keyword({"keywords": {"a": {"keywords": "abc"}}}, {"target_agent": "a", "keyword": "z"})
    with pytest.raises(TypeError, match="_apply_add_triage_keyword"):
        applier._apply_add_triage_keyword({}, {}, {})


# -- module surface --------------------------------------------------------------


def test_public_signatures():
    assert applier.REPORT_FILENAME == "_suggestions_report.json"
    assert applier.__doc__.startswith("Applier: read client YAML, apply Suggestion changes")
    sig = inspect.signature(applier.apply_suggestions)
    assert list(sig.parameters) == ["client", "suggestions", "templates_root", "dry_run", "backup"]
    assert sig.parameters["dry_run"].default is True and sig.parameters["backup"].default is True
    assert sig.parameters["suggestions"].annotation == "List[Suggestion]"
    assert sig.parameters["templates_root"].annotation == "Path"
    assert sig.return_annotation == "List[Tuple[Suggestion, str]]"
    assert typing.get_type_hints(applier.apply_suggestions)["suggestions"] == typing.List[Suggestion]
    sig = inspect.signature(applier.write_suggestions_to_folder)
    assert [(p.name, p.default) for p in sig.parameters.values()][3] == ("suggested_subdir", "_suggested")
    sig = inspect.signature(applier.replace_originals_with_suggested)
    assert list(sig.parameters) == ["client", "templates_root", "suggested_subdir", "remove_suggested_after"]
    assert sig.parameters["remove_suggested_after"].default is False
    assert applier.replace_originals_with_suggested.__doc__.endswith(
        "Call after user has reviewed the suggested folder."
    )


class Text(str):
    pass


OPERATIONS = {
    "apply": lambda client, root, subdir="_suggested": applier.apply_suggestions(client, [keyword("k")], root, False),
    "write": lambda client, root, subdir="_suggested": applier.write_suggestions_to_folder(
        client, [keyword("k")], root, subdir
    ),
    "replace": lambda client, root, subdir="_suggested": applier.replace_originals_with_suggested(
        client, root, subdir, True
    ),
}


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("client", ["..", ".", "", "acme/../acme", "/tmp", "acme/", "a\0b"])
def test_a_client_that_is_not_one_folder_name_is_refused_before_any_work(root, operation, client):
    before = digest(root.parent)
    with pytest.raises(ValueError, match="Argument 'client' must be a single folder name"):
        OPERATIONS[operation](client, root)
    assert digest(root.parent) == before


@pytest.mark.parametrize("operation", ["write", "replace"])
@pytest.mark.parametrize("subdir", ["..", ".", "", "x/y", "/tmp"])
def test_a_review_folder_that_is_not_one_folder_name_is_refused(root, operation, subdir):
    # with "..", removing the review folder would remove the templates root
    applier.write_suggestions_to_folder("acme", [keyword("k")], root)
    before = digest(root.parent)
    with pytest.raises(ValueError, match="Argument 'suggested_subdir' must be a single folder name"):
        OPERATIONS[operation]("acme", root, subdir)
    assert digest(root.parent) == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: applier.apply_suggestions(Text("acme"), [], r), "Argument 'client' has incorrect type (expected str, got Text)"),
        (lambda r: applier.apply_suggestions("acme", (keyword("k"),), r),
         "Argument 'suggestions' has incorrect type (expected list, got tuple)"),
        (lambda r: applier.write_suggestions_to_folder("acme", [], r, None),
         "Argument 'suggested_subdir' has incorrect type (expected str, got NoneType)"),
        (lambda r: applier.replace_originals_with_suggested(None, r),
         "Argument 'client' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_wrong_argument_types_are_refused_with_the_one_wording(root, call, message):
    before = digest(root.parent)
    with pytest.raises(TypeError) as caught:
        call(root)
    assert str(caught.value) == message
    assert digest(root.parent) == before


# -- applying in place -----------------------------------------------------------


def test_default_call_is_a_dry_run_that_changes_nothing(root):
    client = root / "acme"
    (client / "list.yaml").write_text("- a\n- b\n", encoding="utf-8")
    suggestions = [
        keyword("até logo"),
        trigger("falar com gente"),
        no_edit(),
        keyword("tchau"),  # already there
        keyword("x", yaml_file="missing.yaml"),
        keyword("x", yaml_file="list.yaml"),
    ]
    before = digest(root.parent)
    result = applier.apply_suggestions("acme", suggestions, root)
    assert result == [
        (suggestions[0], "dry_run"),
        (suggestions[1], "dry_run"),
        (suggestions[2], "skipped: no change"),
        (suggestions[3], "skipped: no change"),
        (suggestions[4], "skipped: file not found"),
        (suggestions[5], "error: invalid yaml structure"),
    ]
    assert all(pair[0] is s for pair, s in zip(result, suggestions))
    assert digest(root.parent) == before


def test_applied_edits_accumulate_and_the_backup_keeps_the_original(root):
    client = root / "acme"
    result = applier.apply_suggestions("acme", [keyword("até logo"), keyword("fui", target="new_agent")], root, dry_run=False)
    assert [status for _, status in result] == ["applied", "applied"]
    data = load(client / "triage_config.yaml")
    assert data["keywords"]["farewell_agent"] == ["tchau", "até logo"]
    assert data["keywords"]["new_agent"] == ["fui"]
    assert list(data["keywords"]) == ["farewell_agent", "knowledge_agent", "new_agent"]
    # written block style, non-ASCII as it is
    assert "- até logo\n" in (client / "triage_config.yaml").read_text(encoding="utf-8")
    # one backup per file per call, taken before the first change
    assert (client / "triage_config.yaml.bak").read_text(encoding="utf-8") == TRIAGE
    assert sorted(p.name for p in client.iterdir()) == [
        "escalation_config.yaml", "triage_config.yaml", "triage_config.yaml.bak",
    ]


def test_the_backup_keeps_the_files_mode_times_and_extended_attributes(root):
    path = root / "acme" / "triage_config.yaml"
    os.chmod(path, 0o640)
    os.utime(path, ns=(1_600_000_000_123_456_789, 1_600_000_100_987_654_321))
    try:
        os.setxattr(path, "user.origem", b"cliente")
    except OSError:
        pytest.skip("no user extended attributes on this file system")
    before = os.stat(path)
    [(_, status)] = applier.apply_suggestions("acme", [keyword("k")], root, dry_run=False)
    assert status == "applied"
    backup = path.with_name(path.name + ".bak")
    after = os.stat(backup)
    assert (stat.S_IMODE(after.st_mode), after.st_mtime_ns) == (0o640, before.st_mtime_ns)
    assert os.getxattr(backup, "user.origem") == b"cliente"


@pytest.mark.parametrize("owner", ["own", "other"])
def test_rewritten_files_keep_their_mode_and_owner(root, owner):
    path = root / "acme" / "triage_config.yaml"
    os.chmod(path, 0o640)
    if owner == "other":
        if os.geteuid() != 0:
            pytest.skip("only root may give a file another owner")
        os.chown(path, 4321, 4322)
    before = os.stat(path)
    [(_, status)] = applier.apply_suggestions("acme", [keyword("k")], root, dry_run=False, backup=False)
    after = os.stat(path)
    assert status == "applied" and after.st_ino != before.st_ino
    assert (stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid) == (0o640, before.st_uid, before.st_gid)


def test_without_backups_no_backup_is_written(root):
    client = root / "acme"
    result = applier.apply_suggestions("acme", [trigger("humano")], root, dry_run=0, backup="")
    assert result[0][1] == "applied"
    assert load(client / "escalation_config.yaml")["triggers"]["explicit_request"] == ["quero um atendente", "humano"]
    assert not (client / "escalation_config.yaml.bak").exists()


def test_an_edit_that_changes_nothing_leaves_the_file_alone(root):
    client = root / "acme"
    before = digest(root.parent)
    suggestions = [keyword("tchau"), trigger("quero um atendente"), no_edit(), keyword("", target="a")]
    result = applier.apply_suggestions("acme", suggestions, root, dry_run=False)
    assert [status for _, status in result] == ["skipped: no change"] * 4
    # not rewritten: the comment is still there and no backup exists
    assert digest(root.parent) == before
    assert (client / "triage_config.yaml").read_text(encoding="utf-8") == TRIAGE


@pytest.mark.parametrize(
    "content, status, rewritten",
    [
        ("", "applied", {"triggers": {"explicit_request": ["humano"]}}),
        ("[]\n", "applied", {"triggers": {"explicit_request": ["humano"]}}),
        ("- a\n- b\n", "error: invalid yaml structure", None),
        ("só um texto\n", "error: invalid yaml structure", None),
        ("triggers: [a\n", "error: while parsing", None),
        ("\xff", "error: ", None),  # not UTF-8
    ],
)
def test_file_shapes(root, content, status, rewritten):
    path = root / "acme" / "escalation_config.yaml"
    path.write_bytes(content.encode("latin-1") if content == "\xff" else content.encode("utf-8"))
    before = path.read_bytes()
    [(_, got)] = applier.apply_suggestions("acme", [trigger("humano")], root, dry_run=False)
    assert got.startswith(status)
    if rewritten is None:
        assert path.read_bytes() == before
        assert not path.with_name(path.name + ".bak").exists()
    else:
        assert load(path) == rewritten


def test_a_parse_error_reports_the_parser_message(root):
    path = root / "acme" / "triage_config.yaml"
    path.write_text("keywords: [a\n", encoding="utf-8")
    [(_, status)] = applier.apply_suggestions("acme", [keyword("k")], root, dry_run=False)
    with pytest.raises(yaml.YAMLError) as parsed:
        yaml.safe_load(path.read_text(encoding="utf-8"))
    assert status.startswith("error: ") and str(parsed.value).splitlines()[0] in status


def test_a_failing_edit_is_one_error_and_later_suggestions_go_on(root):
    bad = Suggestion(yaml_file="triage_config.yaml", change_type="add_triage_keyword",
                     payload={"target_agent": "a", "keyword": 5})
    result = applier.apply_suggestions("acme", [bad, keyword("ok")], root, dry_run=False)
    assert result[0][1] == "error: 'int' object has no attribute 'strip'"
    assert result[1][1] == "applied"


def test_missing_client_folder_and_empty_lists(root):
    suggestions = [keyword("k"), trigger("p")]
    assert applier.apply_suggestions("nobody", suggestions, root, False) == [
        (suggestions[0], "error: folder not found"),
        (suggestions[1], "error: folder not found"),
    ]
    (root / "file_client").write_text("", encoding="utf-8")
    assert applier.apply_suggestions("file_client", suggestions[:1], root)[0][1] == "error: folder not found"
    assert applier.apply_suggestions("acme", [], root) == []
    assert applier.apply_suggestions("nobody", [], root) == []


def outside_names(root: Path):
    """yaml_file texts that lead out of the client folder, one way each."""
    client = root / "acme"
    os.symlink(root.parent / "outside.yaml", client / "linked.yaml")
    os.symlink(root.parent, client / "up")
    return ["../../outside.yaml", str(root.parent / "outside.yaml"), "linked.yaml", "up/outside.yaml", "", "."]


@pytest.mark.parametrize("dry_run", [True, False])
def test_nothing_outside_the_client_folder_is_read_or_written(root, dry_run):
    names = outside_names(root)
    before = digest(root.parent)
    suggestions = [keyword("k", yaml_file=name) for name in names]
    result = applier.apply_suggestions("acme", suggestions, root, dry_run)
    assert [status for _, status in result] == ["skipped: file not found"] * len(names)
    assert digest(root.parent) == before


def test_a_link_inside_the_client_folder_is_followed_there(root):
    client = root / "acme"
    (client / "shared").mkdir()
    (client / "shared" / "triage.yaml").write_text(TRIAGE, encoding="utf-8")
    os.symlink("shared/triage.yaml", client / "alias.yaml")
    [(_, status)] = applier.apply_suggestions("acme", [keyword("k", yaml_file="alias.yaml")], root, False)
    assert status == "applied"
    assert (client / "alias.yaml").is_symlink()
    assert load(client / "shared" / "triage.yaml")["keywords"]["farewell_agent"] == ["tchau", "k"]


# -- what lies beside a file: never written through ------------------------------


def plant(kind, path: Path, outside: Path):
    """Puts at ``path`` a symbolic or hard link to ``outside``, or a folder holding a link named like the file."""
    if kind == "symlink":
        os.symlink(outside, path)
    elif kind == "hardlink":
        os.link(outside, path)
    else:
        path.mkdir()
        os.symlink(outside, path / path.name.rsplit(".", 1)[0])


def temporaries(folder: Path):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".") and p.name.endswith(".tmp"))


@pytest.mark.parametrize(
    "suffix, kind, status",
    [
        # a temporary is always a new file under a fresh name: what lies at <file>.tmp is not used
        (".tmp", "symlink", "applied"),
        (".tmp", "hardlink", "applied"),
        (".tmp", "folder", "applied"),
        # the backup is a new file renamed over <file>.bak: a hard link there is replaced, not written
        (".bak", "hardlink", "applied"),
        # a link or a folder there is no regular file: an error, and the client file stays
        (".bak", "symlink", "error: refusing to write through the link "),
        (".bak", "folder", "error: "),
    ],
)
def test_nothing_beside_the_file_is_written_through(root, suffix, kind, status):
    client = root / "acme"
    outside = root.parent / "outside.yaml"
    planted = client / f"triage_config.yaml{suffix}"
    plant(kind, planted, outside)
    outside_bytes = outside.read_bytes()
    [(_, got)] = applier.apply_suggestions("acme", [keyword("k")], root, dry_run=False)
    assert got.startswith(status)
    assert outside.read_bytes() == outside_bytes
    if got == "applied":
        assert load(client / "triage_config.yaml")["keywords"]["farewell_agent"] == ["tchau", "k"]
        assert (client / "triage_config.yaml.bak").read_text(encoding="utf-8") == TRIAGE
    else:
        assert (client / "triage_config.yaml").read_text(encoding="utf-8") == TRIAGE
        assert planted.is_symlink() or planted.is_dir()
    if suffix == ".bak" and kind == "folder":
        assert got == f"error: {planted.parent.resolve() / planted.name} is not a regular file"
    if suffix == ".tmp":
        assert planted.is_symlink() == (kind == "symlink") and planted.exists()
    assert temporaries(client) == []  # a failed write removes its temporary


@pytest.mark.parametrize("suffix, kind", [(".tmp", "folder"), (".tmp", "symlink"), (".bak", "folder"),
                                          (".bak", "symlink"), (".bak", "hardlink")])
def test_copy_back_writes_nothing_through_what_lies_beside_the_file(root, suffix, kind):
    client = root / "acme"
    outside = root.parent / "outside.yaml"
    applier.write_suggestions_to_folder("acme", [keyword("k")], root)
    plant(kind, client / f"triage_config.yaml{suffix}", outside)
    outside_bytes = outside.read_bytes()
    result = applier.replace_originals_with_suggested("acme", root)
    assert outside.read_bytes() == outside_bytes
    if suffix == ".bak" and kind != "hardlink":  # no backup possible: the file is not replaced
        [error] = result["errors"]
        assert result["replaced_files"] == [] and error.startswith("triage_config.yaml: ")
        assert (client / "triage_config.yaml").read_text(encoding="utf-8") == TRIAGE
    else:
        assert result == {"replaced_files": ["triage_config.yaml"], "errors": []}
        assert load(client / "triage_config.yaml")["keywords"]["farewell_agent"] == ["tchau", "k"]
    assert temporaries(client) == []


def test_a_report_at_a_hard_link_is_replaced_not_written_through(root):
    client = root / "acme"
    outside = root.parent / "outside.yaml"
    (client / "_suggested").mkdir()
    os.link(outside, client / "_suggested" / "_suggestions_report.json")
    outside_bytes = outside.read_bytes()
    applier.write_suggestions_to_folder("acme", [keyword("k")], root)
    assert outside.read_bytes() == outside_bytes
    report = json.loads((client / "_suggested" / "_suggestions_report.json").read_text(encoding="utf-8"))
    assert report["written_files"] == ["triage_config.yaml"]


FLIPPER = """
import os, sys, time
folder, outside, stop = sys.argv[1:4]
names = [os.path.join(folder, "triage_config.yaml" + suffix) for suffix in (".tmp", ".bak")]
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    for name in names:
        for make in (lambda: os.symlink(outside, name), lambda: os.link(outside, name)):
            try:
                os.unlink(name)
            except FileNotFoundError:
                pass
            try:
                make()
            except FileExistsError:
                pass
"""


def test_a_process_flipping_links_beside_the_file_never_gets_a_write_outside(root, tmp_path):
    client = root / "acme"
    outside = root.parent / "outside.yaml"
    outside_bytes = outside.read_bytes()
    stop = tmp_path / "stop"
    flipper = subprocess.Popen([sys.executable, "-c", FLIPPER, str(client), str(outside), str(stop)])
    try:
        statuses = []
        for i in range(40):
            [(_, status)] = applier.apply_suggestions("acme", [keyword(f"k{i}")], root, dry_run=False)
            statuses.append(status)
    finally:
        stop.touch()
        flipper.wait(timeout=30)
    assert outside.read_bytes() == outside_bytes
    target = client / "triage_config.yaml"
    assert not target.is_symlink() and os.stat(target).st_nlink == 1
    # a backup refused (a link was there at that moment) writes nothing; every other apply lands
    applied = [f"k{i}" for i, status in enumerate(statuses) if status == "applied"]
    assert all(status == "applied" or status.startswith("error: refusing to write through the link ")
               for status in statuses), statuses
    assert applied and load(target)["keywords"]["farewell_agent"] == ["tchau", *applied]
    assert temporaries(client) == []


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_a_client_file_that_is_not_a_regular_file_is_an_error(root, kind):
    path = root / "acme" / "odd.yaml"
    os.mkfifo(path) if kind == "fifo" else path.mkdir()
    [(_, status)] = applier.apply_suggestions("acme", [keyword("k", yaml_file="odd.yaml")], root, dry_run=False)
    assert status == f"error: {path.resolve()} is not a regular file"
    per = applier.write_suggestions_to_folder("acme", [keyword("k", yaml_file="odd.yaml")], root)["per_suggestion"]
    assert per[0][1] == f"error: {path.resolve()} is not a regular file"


def unusable_names(client: Path):
    os.symlink("loop.yaml", client / "loop.yaml")
    os.symlink("loop_b.yaml", client / "loop_a.yaml")
    os.symlink("loop_a.yaml", client / "loop_b.yaml")
    return ["bad\x00.yaml", "\ud800.yaml", "loop.yaml", "loop_a.yaml", "loop.yaml/x.yaml"]


def test_a_name_the_system_cannot_use_is_a_file_not_found_and_the_others_go_on(root):
    client = root / "acme"
    names = unusable_names(client)
    suggestions = [keyword("antes")] + [keyword("k", yaml_file=name) for name in names] + [trigger("depois")]
    result = applier.apply_suggestions("acme", suggestions, root, dry_run=False)
    assert [status for _, status in result] == ["applied"] + ["skipped: file not found"] * len(names) + ["applied"]
    suggestions = [keyword("outra")] + suggestions[1:-1] + [trigger("mais")]
    written = applier.write_suggestions_to_folder("acme", suggestions, root)
    assert [status for _, status in written["per_suggestion"]] == (
        ["written"] + ["skipped: file not found"] * len(names) + ["written"])
    assert written["written_files"] == ["triage_config.yaml", "escalation_config.yaml"]


class Clearing:
    """A suggestion whose ``yaml_file`` empties the list it is walked from."""

    def __init__(self, suggestions, yaml_file="triage_config.yaml"):
        self.suggestions, self._yaml_file = suggestions, yaml_file
        self.change_type, self.payload = "add_triage_keyword", {"target_agent": "a", "keyword": "k"}
        self.agent_name, self.reason = "", ""

    @property
    def yaml_file(self):
        self.suggestions.clear()
        return self._yaml_file


@pytest.mark.parametrize("call", ["apply", "folder"])
def test_a_suggestion_emptying_the_list_ends_the_walk_as_for_does(root, call):
    suggestions = []
    suggestions += [Clearing(suggestions)] + [keyword(f"k{i}") for i in range(50)]
    first = suggestions[0]
    if call == "apply":
        assert applier.apply_suggestions("acme", suggestions, root, dry_run=False) == [(first, "applied")]
    else:
        written = applier.write_suggestions_to_folder("acme", suggestions, root)
        assert written["per_suggestion"] == [(first, "written")]


def test_suggestions_appended_by_another_thread_during_the_file_work_are_walked_safely(root):
    suggestions = [keyword(f"k{i}") for i in range(20)]
    started = threading.Event()

    def append():
        for i in range(300):
            suggestions.append(keyword(f"t{i}", yaml_file="escalation_config.yaml"))
            started.set()
            if i % 10 == 0:
                time.sleep(0)  # the list grows (and moves) between the applier's file reads

    thread = threading.Thread(target=append)
    thread.start()
    started.wait()
    try:
        result = applier.apply_suggestions("acme", suggestions, root)
    finally:
        thread.join()
    # what the walk saw is a prefix of the list, each suggestion once, with its own status
    assert [s for s, _ in result] == suggestions[: len(result)] and len(result) >= 20
    assert {status for _, status in result} <= {"dry_run", "skipped: no change"}


def test_an_unknown_yaml_file_value_propagates(root):
    with pytest.raises(TypeError):
        applier.apply_suggestions("acme", [SimpleNamespace(yaml_file=None, change_type="x", payload={})], root)
    with pytest.raises(AttributeError):
        applier.apply_suggestions("acme", [SimpleNamespace(change_type="x", payload={})], root)


# -- review folder ---------------------------------------------------------------


def test_review_copies_hold_the_edits_and_the_client_files_stay(root):
    client = root / "acme"
    suggestions = [keyword("até logo"), trigger("humano"), no_edit(), keyword("fui", target="new_agent")]
    before = digest(client)
    started = datetime.now(timezone.utc)
    result = applier.write_suggestions_to_folder("acme", suggestions, root)
    review = client / "_suggested"
    assert list(result) == ["suggested_folder", "written_files", "report_path", "per_suggestion"]
    assert result["suggested_folder"] == review and isinstance(result["suggested_folder"], Path)
    assert result["report_path"] == review / "_suggestions_report.json"
    assert result["written_files"] == ["triage_config.yaml", "escalation_config.yaml"]
    # grouped by file in order of first appearance
    grouped = [suggestions[i] for i in (0, 2, 3, 1)]
    assert [pair[0] for pair in result["per_suggestion"]] == grouped
    assert all(pair[0] is s for pair, s in zip(result["per_suggestion"], grouped))
    assert [status for _, status in result["per_suggestion"]] == ["written", "skipped: no change", "written", "written"]
    assert load(review / "triage_config.yaml")["keywords"]["farewell_agent"] == ["tchau", "até logo"]
    assert load(review / "triage_config.yaml")["keywords"]["new_agent"] == ["fui"]
    assert load(review / "escalation_config.yaml")["triggers"]["explicit_request"] == ["quero um atendente", "humano"]
    # the client's own files are untouched
    assert {k: v for k, v in digest(client).items() if not k.startswith("_suggested")} == before

    text = result["report_path"].read_text(encoding="utf-8")
    report = json.loads(text)
    assert list(report) == ["generated_at", "client", "suggested_folder", "written_files", "suggestions"]
    assert text.startswith('{\n  "generated_at": ') and not text.endswith("\n")
    assert "até logo" in text  # non-ASCII not escaped
    assert report["generated_at"].endswith("+00:00")
    assert started <= datetime.fromisoformat(report["generated_at"]) <= datetime.now(timezone.utc)
    assert report["client"] == "acme" and report["suggested_folder"] == str(review)
    assert report["written_files"] == result["written_files"]
    assert report["suggestions"] == [
        {"yaml_file": "triage_config.yaml", "agent_name": "Triage Agent", "change_type": "add_triage_keyword",
         "reason": "feedback", "payload": {"target_agent": "farewell_agent", "keyword": "até logo"}},
        {"yaml_file": "triage_config.yaml", "agent_name": "Triage Agent", "change_type": "add_triage_keyword",
         "reason": "feedback", "payload": {"target_agent": "new_agent", "keyword": "fui"}},
        {"yaml_file": "escalation_config.yaml", "agent_name": "", "change_type": "add_escalation_trigger",
         "reason": "", "payload": {"trigger_phrase": "humano"}},
    ]
    assert list(report["suggestions"][0]) == ["yaml_file", "agent_name", "change_type", "reason", "payload"]


def test_a_missing_client_folder_writes_nothing(root):
    before = digest(root.parent)
    suggestions = [keyword("k")]
    result = applier.write_suggestions_to_folder("nobody", suggestions, root, "review")
    assert result == {
        "suggested_folder": root / "nobody" / "review",
        "written_files": [],
        "report_path": root / "nobody" / "review" / "_suggestions_report.json",
        "per_suggestion": [(suggestions[0], "error: folder not found")],
    }
    assert digest(root.parent) == before


def test_no_suggestions_still_writes_an_empty_report(root):
    result = applier.write_suggestions_to_folder("acme", [], root)
    assert result["per_suggestion"] == [] and result["written_files"] == []
    report = json.loads(result["report_path"].read_text(encoding="utf-8"))
    assert report["written_files"] == [] and report["suggestions"] == []


def test_groups_without_an_edit_or_a_file_write_no_copy(root):
    suggestions = [no_edit(), keyword("tchau"), trigger("p", yaml_file="missing.yaml"), trigger("humano")]
    result = applier.write_suggestions_to_folder("acme", suggestions, root)
    assert [status for _, status in result["per_suggestion"]] == [
        "skipped: no change", "skipped: no change", "skipped: file not found", "written",
    ]
    assert result["written_files"] == ["escalation_config.yaml"]
    assert sorted(p.name for p in result["suggested_folder"].iterdir()) == [
        "_suggestions_report.json", "escalation_config.yaml",
    ]


def test_a_failing_group_gets_one_error_per_suggestion_and_no_report_entries(root):
    bad = Suggestion(yaml_file="triage_config.yaml", change_type="add_triage_keyword",
                     payload={"target_agent": "a", "keyword": ["not", "text"]})
    suggestions = [keyword("k"), bad, trigger("humano")]
    result = applier.write_suggestions_to_folder("acme", suggestions, root)
    statuses = [status for _, status in result["per_suggestion"]]
    assert statuses == ["error: 'list' object has no attribute 'strip'"] * 2 + ["written"]
    assert len(result["per_suggestion"]) == len(suggestions)
    report = json.loads(result["report_path"].read_text(encoding="utf-8"))
    assert report["written_files"] == ["escalation_config.yaml"]
    assert [entry["yaml_file"] for entry in report["suggestions"]] == ["escalation_config.yaml"]
    assert not (result["suggested_folder"] / "triage_config.yaml").exists()


def test_review_copies_stay_inside_the_review_folder(root):
    names = outside_names(root)
    before = digest(root.parent)
    result = applier.write_suggestions_to_folder("acme", [keyword("k", yaml_file=n) for n in names], root)
    assert {status for _, status in result["per_suggestion"]} == {"skipped: file not found"}
    after = digest(root.parent)
    assert {k for k in after if k not in before} == {
        "templates/acme/_suggested", "templates/acme/_suggested/_suggestions_report.json",
    }
    # inside the client folder, but its review copy would not be inside the review folder,
    # or would need a folder the review folder does not have
    (root / "acme" / "sub").mkdir()
    (root / "acme" / "sub" / "triage_config.yaml").write_text(TRIAGE, encoding="utf-8")
    result = applier.write_suggestions_to_folder(
        "acme", [keyword("k", yaml_file="../acme/triage_config.yaml"), keyword("k", yaml_file="sub/triage_config.yaml")], root
    )
    [(_, climbing), (_, nested)] = result["per_suggestion"]
    assert climbing.startswith("error: ") and "lies outside" in climbing
    assert nested.startswith("error: ") and result["written_files"] == []
    assert not (root / "acme" / "acme").exists()
    # a yaml_file that reaches the client file through the review folder's parent
    result = applier.write_suggestions_to_folder("acme", [keyword("k", yaml_file="_suggested/../triage_config.yaml")], root)
    [(_, status)] = result["per_suggestion"]
    assert status == "written" and load(root / "acme" / "triage_config.yaml") == yaml.safe_load(TRIAGE)


def test_a_review_folder_that_leads_outside_is_refused(root, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere, root / "acme" / "_suggested")
    before = digest(tmp_path)
    with pytest.raises(ValueError, match="lies outside the client folder"):
        applier.write_suggestions_to_folder("acme", [keyword("k")], root)
    with pytest.raises(ValueError, match="lies outside the client folder"):
        applier.replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert digest(tmp_path) == before


def test_a_payload_json_cannot_hold_leaves_no_report(root):
    odd = Suggestion(yaml_file="triage_config.yaml", change_type="add_triage_keyword",
                     payload={"target_agent": "a", "keyword": "k", "when": object()})
    with pytest.raises(TypeError):
        applier.write_suggestions_to_folder("acme", [odd], root)
    assert not (root / "acme" / "_suggested" / "_suggestions_report.json").exists()


# -- copy-back -------------------------------------------------------------------


def test_copy_back_copies_what_the_report_wrote_and_backs_up_the_originals(root):
    client = root / "acme"
    applier.write_suggestions_to_folder("acme", [keyword("até logo")], root)
    review = client / "_suggested"
    # left by an earlier run, or by hand: none of them is copied
    (review / "escalation_config.yaml").write_text("triggers: {}\n", encoding="utf-8")
    (review / "style_config.YAML").write_text("a: 1\n", encoding="utf-8")
    (review / "nested").mkdir()
    (review / "nested" / "x.yaml").write_text("a: 1\n", encoding="utf-8")
    os.utime(review / "triage_config.yaml", (1_000_000_000, 1_000_000_000))

    result = applier.replace_originals_with_suggested("acme", root)
    assert result == {"replaced_files": ["triage_config.yaml"], "errors": []}
    assert load(client / "triage_config.yaml")["keywords"]["farewell_agent"] == ["tchau", "até logo"]
    assert (client / "triage_config.yaml").stat().st_mtime == 1_000_000_000  # metadata copied
    assert (client / "triage_config.yaml.bak").read_text(encoding="utf-8") == TRIAGE
    assert (client / "escalation_config.yaml").read_text(encoding="utf-8") == ESCALATION
    assert not (client / "_suggestions_report.json").exists()
    assert sorted(p.name for p in client.iterdir()) == [
        "_suggested", "escalation_config.yaml", "triage_config.yaml", "triage_config.yaml.bak",
    ]
    assert review.is_dir()  # kept unless asked

    result = applier.replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert result == {"replaced_files": ["triage_config.yaml"], "errors": []}
    assert not review.exists()
    assert root.is_dir() and (client / "triage_config.yaml").is_file()


def test_copy_back_with_nothing_written_keeps_the_folder(root):
    applier.write_suggestions_to_folder("acme", [no_edit()], root)
    result = applier.replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert result == {"replaced_files": [], "errors": []}
    assert (root / "acme" / "_suggested").is_dir()


@pytest.mark.parametrize("client", ["acme", "nobody"])
def test_copy_back_without_a_review_folder(root, client):
    assert applier.replace_originals_with_suggested(client, root, "review") == {
        "replaced_files": [],
        "errors": ["suggested folder not found"],
    }


@pytest.mark.parametrize("report", [None, "{not json", '{"written_files": "triage_config.yaml"}', "[]"])
def test_copy_back_needs_a_readable_report(root, report):
    review = root / "acme" / "_suggested"
    review.mkdir()
    (review / "triage_config.yaml").write_text("keywords: {}\n", encoding="utf-8")
    if report is not None:
        (review / "_suggestions_report.json").write_text(report, encoding="utf-8")
    before = digest(root.parent)
    result = applier.replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert result["replaced_files"] == []
    [error] = result["errors"]
    assert error.startswith("_suggestions_report.json: ")
    assert digest(root.parent) == before


def hand_report(review: Path, names):
    review.mkdir(exist_ok=True)
    (review / "_suggestions_report.json").write_text(json.dumps({"written_files": names}), encoding="utf-8")


def test_copy_back_refuses_links_and_places_outside_and_keeps_the_folder(root):
    client = root / "acme"
    review = client / "_suggested"
    hand_report(review, ["linked.yaml", "../../outside.yaml", "escalation_config.yaml", "gone.yaml",
                         "_suggestions_report.json", 7, "triage_config.yaml"])
    os.symlink(root.parent / "outside.yaml", review / "linked.yaml")
    (review / "escalation_config.yaml").write_text("triggers: {}\n", encoding="utf-8")
    os.symlink(root.parent / "outside.yaml", client / "escalation_link")
    (client / "escalation_config.yaml").unlink()
    os.symlink("escalation_link", client / "escalation_config.yaml")  # destination is a link
    (review / "triage_config.yaml").write_text("keywords: {a: [b]}\n", encoding="utf-8")
    outside = (root.parent / "outside.yaml").read_bytes()

    result = applier.replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert result["replaced_files"] == ["triage_config.yaml"]
    errors = result["errors"]
    assert [e.split(": ", 1)[0] for e in errors] == [
        "linked.yaml", "../../outside.yaml", "escalation_config.yaml", "gone.yaml", "7",
    ]
    assert "is not a regular file" in errors[0] and "is not a regular file" in errors[3]
    assert "refusing to write through the link" in errors[2]
    assert (root.parent / "outside.yaml").read_bytes() == outside
    assert load(client / "triage_config.yaml") == {"keywords": {"a": ["b"]}}
    assert review.is_dir()  # a failed copy keeps the reviewed edits


def test_copy_back_takes_only_yaml_names_from_the_report(root):
    client = root / "acme"
    for name in ("style.YAML", "notes.txt", "access_config.yml"):
        (client / name).write_text("keywords: {}\n", encoding="utf-8")
    names = ["style.YAML", "notes.txt", "access_config.yml", "triage_config.yaml"]
    written = applier.write_suggestions_to_folder("acme", [keyword("k", yaml_file=n) for n in names], root)
    assert written["written_files"] == names
    before = {name: (client / name).read_bytes() for name in ("style.YAML", "notes.txt")}
    result = applier.replace_originals_with_suggested("acme", root)
    assert result == {"replaced_files": ["access_config.yml", "triage_config.yaml"], "errors": []}
    assert {name: (client / name).read_bytes() for name in before} == before
    assert not (client / "notes.txt.bak").exists()


def test_copy_back_reads_no_report_through_a_link_outside(root):
    applier.write_suggestions_to_folder("acme", [keyword("k")], root)
    review = root / "acme" / "_suggested"
    elsewhere = root.parent / "report.json"
    elsewhere.write_text(json.dumps({"written_files": ["triage_config.yaml"]}), encoding="utf-8")
    (review / "_suggestions_report.json").unlink()
    os.symlink(elsewhere, review / "_suggestions_report.json")
    before = digest(root.parent)
    result = applier.replace_originals_with_suggested("acme", root, remove_suggested_after=True)
    assert result["replaced_files"] == []
    [error] = result["errors"]
    assert error.startswith("_suggestions_report.json: ") and "lies outside" in error
    assert digest(root.parent) == before
