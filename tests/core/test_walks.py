"""Native loops over a caller's list or dict while Python code runs in their body.

Each case hands a module a container together with an element whose Python
code (a ``.get()``, a property, ``__float__``, ``items()``, an attribute read)
changes that very container mid-walk. The walk must behave as Python's own
``for``: a list is walked by index with its size read afresh (a cleared list
ends the walk, appended items are visited), and a dict changed in size raises
``RuntimeError``. Walking through a stale item pointer instead reads freed
memory; ``scripts/asan-test`` runs this file under AddressSanitizer.
"""

from __future__ import annotations

import asyncio
from datetime import datetime
from types import SimpleNamespace

import pytest

from support.feedback_desk import store  # noqa: F401  (fixture)
from zorvane.agents import knowledge as kn
from zorvane.agents import slotbook
from zorvane.agents.feedback import storage as st
from zorvane.memory import backend
from zorvane.utils import profiles


class ClearingDict(dict):
    """A mapping whose ``get`` (or ``items``) empties ``target`` first."""

    def __init__(self, target, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.target = target

    def get(self, *args):
        self.target.clear()
        return super().get(*args)

    def items(self):
        self.target.clear()
        return super().items()


def padding(n=40):
    """Enough later items that a stale walk runs far into the freed array."""
    return [{"role": "user", "content": f"meu telefone (11) 9{i:04d}-0000 e-mail x{i}@y.io cpf 123.456.789-0{i % 10}"}
            for i in range(n)]


@pytest.mark.parametrize("extract", [profiles.extract_phone_from_messages, profiles.extract_email_from_messages,
                                     profiles.extract_user_id_from_messages])
def test_profiles_scan_ends_when_a_message_empties_the_list(extract):
    messages = []
    messages += [ClearingDict(messages, role="assistant", content="oi")] + padding()
    assert extract(messages) is None  # the list is empty after the first message: nothing more to scan
    assert messages == []


def test_profiles_scan_sees_messages_appended_meanwhile():
    messages = []

    class Appending(dict):
        def get(self, *args):
            if len(messages) == 1:
                messages.append({"role": "user", "content": "ana@x.io"})
            return super().get(*args)

    messages.append(Appending(role="assistant", content="oi"))
    assert profiles.extract_email_from_messages(messages) == "ana@x.io"


def test_memory_fallback_formatting_ends_when_a_result_empties_the_list():
    results = []
    results += [ClearingDict(results, memoria={"summary": "primeira"})]
    results += [{"memoria": {"summary": f"s{i}"}} for i in range(40)]
    assert backend._format_qelt_results(results) == "primeira"


def test_slotbook_filter_ends_when_a_tool_name_empties_the_list():
    tools = []

    class Tool:
        @property
        def name(self):
            tools.clear()
            return "list_available_slots"

    first = Tool()
    tools += [first] + [SimpleNamespace(name=f"t{i}") for i in range(40)]
    assert slotbook.filter_slotbook(tools, allow_cancel=False) == [first]


def record(source, vector):
    return {"chunk": {"source": source, "content": f"texto de {source}"}, "embedding": list(vector)}


def test_embeddings_save_ends_when_a_record_empties_the_list(tmp_path):
    data = []
    data += [ClearingDict(data, record("a.pdf", [1.0, 0.0]))] + [record(f"{i}.pdf", [0.0, 1.0]) for i in range(40)]
    path = tmp_path / "e.npz"
    kn.save_embeddings_npz(data, path)
    assert kn._load_embeddings_from_path(path) == [record("a.pdf", [1.0, 0.0])]


class FixedEmbedding:
    """An embeddings client answering with one given list object."""

    def __init__(self, vector):
        self.vector = vector
        self.embeddings = SimpleNamespace(create=self._create)

    async def _create(self, **kwargs):
        return SimpleNamespace(data=[SimpleNamespace(embedding=self.vector)])


def find(client, path, **kwargs):
    return asyncio.run(kn._find_relevant_chunks("pergunta", 5, client, embeddings_path=path, **kwargs))


def test_a_question_vector_item_emptying_the_vector_leaves_one_dimension(tmp_path, caplog):
    path = tmp_path / "c.npz"
    kn.save_embeddings_npz([record("a.pdf", [1.0]), record("b.pdf", [-1.0])], path)
    vector = []

    class Shrinking:
        def __float__(self):
            vector.clear()
            return 1.0

    vector += [Shrinking()] + [0.0] * 200
    # [1.0] is what `[float(x) for x in vector]` gives: it scores the one-dimensional corpus
    assert [c["chunk"]["source"] for c in find(FixedEmbedding(vector), path)] == ["a.pdf", "b.pdf"]


def test_records_of_a_replaced_reader_walked_as_for_does(tmp_path, monkeypatch):
    records = []
    records += [ClearingDict(records, record("a.pdf", [1.0, 0.0]))]
    records += [record(f"{i}.pdf", [1.0, 0.0]) for i in range(40)]
    monkeypatch.setattr(kn, "_load_embeddings_from_path", lambda path: records)
    chunks = find(FixedEmbedding([1.0, 0.0]), tmp_path / "any.npz")
    assert [c["chunk"]["source"] for c in chunks] == ["a.pdf"]


def a_ticket(protocolo):
    t0 = datetime(2025, 3, 5, 14, 7, 0)
    return st.Ticket(protocolo, tipo="duvida", descricao="d", email_usuario="a@x.io", data_criacao=t0,
                     data_atualizacao=t0)


class Meddling:
    """A ticket whose every field read runs ``meddle`` first."""

    def __init__(self, ticket, meddle):
        self._ticket, self._meddle = ticket, meddle

    def __getattr__(self, name):
        self._meddle()
        return getattr(self._ticket, name)


def test_a_ticket_growing_its_bucket_while_saved_fails_the_save_and_writes_nothing(store):  # noqa: F811
    st._tickets_storage["A-1"] = Meddling(a_ticket("A-1"), lambda: st._tickets_storage.update({"Z-1": a_ticket("Z-1")}))
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        st._save_tickets_to_file()
    assert not store.exists()


def test_a_ticket_dropping_a_tenant_from_the_buckets_being_saved_fails_the_save(store, monkeypatch):  # noqa: F811
    buckets = {}
    buckets["loja-norte"] = {"A-1": Meddling(a_ticket("A-1"), lambda: buckets.pop("loja-sul", None))}
    buckets["loja-sul"] = {"B-1": a_ticket("B-1")}
    monkeypatch.setattr(st, "_all_buckets", lambda: buckets)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        st._save_tickets_to_file()
    assert not store.exists()
