"""Identifiers found in messages, the CSV lookup, profiles loaders and runs with the user's context."""

from __future__ import annotations

import asyncio
import gc
import inspect
import logging
import weakref
from types import SimpleNamespace

import pytest
from agents import Agent, Runner

from zorvane.models import UserContext
from zorvane.utils import profiles
from zorvane.utils.profiles import (
    create_profiles,
    extract_email_from_messages,
    extract_phone_from_messages,
    extract_user_id_from_messages,
    load_user_from_csv,
    run_with_user_context,
)

LOGGER = "zorvane.utils.profiles"
EXTRACTORS = [extract_phone_from_messages, extract_email_from_messages, extract_user_id_from_messages]
MISSING_USER_ID = ("O profiles deve retornar um UserContext com user_id preenchido para evitar confusão entre "
                   "usuários.")


def user(text):
    return [{"role": "system", "content": "Seja cordial."}, {"role": "user", "content": text}]


def logged(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


# -- extractors --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "messages",
    [
        [],
        [{"role": "system", "content": "11987654321 a@b.com"}, {"role": "assistant", "content": "11987654321"}],
        [{"role": "user", "content": ""}, {"role": "user", "content": None}],
        [{"role": "User", "content": "11987654321 a@b.com cpf: 12345678909"}],
        # Only the first user message with content is searched.
        [{"role": "user", "content": "bom dia"}, {"role": "user", "content": "11987654321 a@b.com"}],
    ],
    ids=["empty", "no-user-message", "empty-contents", "other-case-role", "later-message"],
)
@pytest.mark.parametrize("extract", EXTRACTORS, ids=lambda f: f.__name__)
def test_nothing_to_scan_gives_none(extract, messages):
    assert extract(messages) is None


@pytest.mark.parametrize("extract", EXTRACTORS, ids=lambda f: f.__name__)
def test_bad_input_raises(extract):
    with pytest.raises(TypeError, match=r"Argument 'messages' has incorrect type \(expected list, got tuple\)"):
        extract(tuple(user("x")))
    with pytest.raises(TypeError):  # content parts are not text: the search refuses them
        extract([{"role": "user", "content": [{"type": "text", "text": "11987654321"}]}])
    with pytest.raises(AttributeError):
        extract(["não é mensagem"])


@pytest.mark.parametrize(
    ("text", "phone"),
    [
        ("Meu número: +55 (11) 98765-4321.", "11987654321"),
        ("ligue 55 21 3456-7890", "2134567890"),
        ("(11) 3456-7890", "1134567890"),
        ("5511987654321", "11987654321"),
        ("55119876543", "55119876543"),  # area code 55, eleven digits: kept whole
        ("1012345678", None),  # area code 10
        # Only the leftmost match of each pattern counts; a later pattern may still find another number.
        ("código 0012345678 e depois (11) 98765-4321", None),
        ("código 0012345678 e depois 11987654321", "11987654321"),
        ("sem telefone", None),
    ],
)
def test_phone(text, phone):
    assert extract_phone_from_messages(user(text)) == phone


@pytest.mark.parametrize(
    ("text", "email"),
    [
        ("Escreva para Ana.Souza+loja@Exemplo.COM.br, por favor", "ana.souza+loja@exemplo.com.br"),
        ("contato: ana@exemplo.c", None),
        ("contato: ana@exemplo.c|m", None),  # "|" is no top-level domain letter
        ("sem e-mail", None),
    ],
)
def test_email(text, email):
    assert extract_email_from_messages(user(text)) == email


@pytest.mark.parametrize(
    ("text", "identifier"),
    [
        ("CPF: 123.456.789-09", "12345678909"),
        ("meu cpf 123.456.789-09", "12345678909"),
        ("DOCUMENTO: 12.345.678/0001-95", "12345678000195"),
        ("user_id: 123", "123"),
        ("Id Usuario 77", "77"),
        ("cpf: ---", ""),  # the label decides, even with no digit after it
        ("cpf: --- e 12345678901", ""),
        ("meu cpf é 123.456.789-09", None),  # a word between label and number
        ("cliente 12345678901 aqui", "12345678901"),
        ("conta 1234567890123", "12345678901"),
        ("empresa 12345678000195", "12345678000195"),  # a company number comes back whole
        ("nada aqui 123", None),
    ],
)
def test_user_id(text, identifier):
    assert extract_user_id_from_messages(user(text)) == identifier


def test_extractors_declare_their_types():
    assert str(inspect.signature(extract_phone_from_messages)) == (
        "(messages: 'List[Dict[str, Any]]') -> 'Optional[str]'")


# -- CSV lookup -----------------------------------------------------------------------------


@pytest.fixture
def users_csv(tmp_path):
    path = tmp_path / "usuarios.csv"
    path.write_text(
        "telefone,nome,email,role\n"
        "(11) 98765-4321,Ana,ana@exemplo.com,vip\n"
        "+55 21 3456-7890,Bruno,,cliente\n"
        "11987654321,Ana Duplicada,,cliente\n"
        ",Sem Telefone,sem@exemplo.com\n"
        "5521998877665,Carla\n",
        encoding="utf-8",
    )
    return path


@pytest.mark.parametrize(
    ("field", "value", "name"),
    [
        ("telefone", "11987654321", "Ana"),
        ("telefone", "(11) 98765-4321", "Ana"),
        ("telefone", "5521 3456-7890", "Bruno"),
        ("telefone", "2134567890", None),  # the cell holds the country code too: other digits
        ("email", "ana@exemplo.com", None),  # no digits: never matches
        ("nome", "", None),
        ("coluna_ausente", "11987654321", None),
    ],
)
def test_csv_lookup_compares_digits(users_csv, field, value, name):
    row = load_user_from_csv(users_csv, field, value)
    assert (row or {}).get("nome") == name


def test_csv_rows_come_back_whole(users_csv):
    row = load_user_from_csv(users_csv, "telefone", "5521998877665")
    assert row == {"telefone": "5521998877665", "nome": "Carla", "email": None, "role": None}
    assert type(row) is dict and list(row) == ["telefone", "nome", "email", "role"]
    assert load_user_from_csv(users_csv, "telefone", "5521998877665") is not row


def test_csv_with_a_byte_order_mark_hides_its_first_column(tmp_path):
    path = tmp_path / "bom.csv"
    path.write_text("\ufefftelefone,nome\n11987654321,Ana\n", encoding="utf-8")
    assert load_user_from_csv(path, "telefone", "11987654321") is None
    assert load_user_from_csv(path, "\ufefftelefone", "11987654321")["nome"] == "Ana"


def test_csv_failures(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert load_user_from_csv(tmp_path / "ausente.csv", "telefone", "1") is None
    assert caplog.records == []

    latin = tmp_path / "latin1.csv"
    latin.write_bytes("telefone,nome\n11987654321,Jos\xe9\n".encode("latin-1"))
    assert load_user_from_csv(latin, "telefone", "11987654321") is None
    assert logged(caplog, logging.WARNING) == [f"Failed to decode CSV {latin} with UTF-8, skipping"]

    with pytest.raises(IsADirectoryError):
        load_user_from_csv(tmp_path, "telefone", "1")
    assert logged(caplog, logging.ERROR) == [
        f"Unexpected error loading CSV {tmp_path}: [Errno 21] Is a directory: '{tmp_path}'"]

    with pytest.raises(AttributeError):  # a plain text has no exists()
        load_user_from_csv(str(latin), "telefone", "1")
    with pytest.raises(TypeError, match="Argument 'identifier_value' has incorrect type"):
        load_user_from_csv(latin, "telefone", 11987654321)


# -- profiles loaders --------------------------------------------------------------------


def test_a_loader_builds_the_user_context():
    seen = []

    def lookup(identifier):
        seen.append(identifier)
        return {"nome": "Ana", "role": "vip", "loaded_from": "crm"}

    load_user = create_profiles(lookup)
    context = load_user(user("Sou a Ana, 11 98765-4321, ana@exemplo.com"))
    assert seen == ["11987654321"]  # the phone comes before the e-mail
    assert context == UserContext(user_id="11987654321", role="vip",
                                  metadata={"nome": "Ana", "role": "vip", "loaded_from": "profiles"})
    assert load_user.__qualname__ == "create_profiles.<locals>.load_user"
    assert str(inspect.signature(load_user)) == "(messages: 'List[Dict[str, Any]]') -> 'Optional[UserContext]'"


class Directory:
    """A host's user directory that keeps the loader made from its own lookup."""

    def __init__(self):
        self.profiles = create_profiles(self.lookup, identifier_extractor=self.identifier)

    def lookup(self, identifier):
        return None

    def identifier(self, messages):
        return None


def test_a_loader_kept_by_the_object_it_reads_from_is_collected():
    directory = weakref.ref(Directory())
    gc.collect()
    assert directory() is None


@pytest.mark.parametrize(
    ("data", "user_id"),
    [({"user_id": "crm-9", "role": "adm"}, "crm-9"), ({"user_id": ""}, "ana@exemplo.com"), ({"x": 1}, "ana@exemplo.com")],
)
def test_the_user_id_comes_from_the_data_or_the_identifier(data, user_id):
    context = create_profiles(lambda identifier: data)(user("ana@exemplo.com"))
    assert context.user_id == user_id and context.metadata == {**data, "loaded_from": "profiles"}
    assert context.role == data.get("role")


@pytest.mark.parametrize("data", [None, {}])
def test_no_data_gives_no_context(data):
    assert create_profiles(lambda identifier: data)(user("ana@exemplo.com")) is None


def test_a_network_whose_loader_looks_up_through_it_is_collected():
    class Net:
        pass

    def garbage():
        net = Net()
        net.profiles = create_profiles(lambda identifier: net.lookup(identifier))
        return weakref.ref(net)

    ref = garbage()
    gc.collect()
    assert ref() is None


def test_a_custom_extractor_replaces_the_default_ones(monkeypatch):
    monkeypatch.setattr(profiles, "extract_phone_from_messages", lambda m: pytest.fail("default extractor used"))
    asked = []
    load_user = create_profiles(lambda identifier: asked.append(identifier), identifier_extractor=lambda m: "")
    assert load_user(user("11987654321")) is None and asked == []


def test_the_default_extractors_fall_through_in_order():
    found = []
    load_user = create_profiles(lambda identifier: found.append(identifier) or {"ok": True})
    load_user(user("documento: 123"))
    load_user(user("tudo bem?"))
    assert found == ["123"]
    with pytest.raises(TypeError, match="Argument 'messages' has incorrect type"):
        load_user(None)


# -- runs with the user's context -------------------------------------------------------------


@pytest.fixture
def agent():
    return Agent(name="Atendente", instructions="Ajude o cliente.")


async def test_the_loaded_user_runs_the_agent(llm_server, run_config, agent, users_csv):
    net = SimpleNamespace(profiles=create_profiles(lambda phone: load_user_from_csv(users_csv, "telefone", phone)))
    messages = user("Oi, meu número é (11) 98765-4321")
    result = await run_with_user_context(net, agent, messages, run_config=run_config)
    assert result.final_output == "ok"
    assert net.loaded_user_context.user_id == "11987654321"
    assert net.loaded_user_context.metadata["nome"] == "Ana"
    assert llm_server.chat_requests[0].messages[-1]["content"] == messages[-1]["content"]


async def test_an_async_loader_is_awaited(llm_server, run_config, agent):
    async def load(messages):
        await asyncio.sleep(0)
        return UserContext(user_id="u-async")

    net = SimpleNamespace(profiles=load)
    await run_with_user_context(net, agent, user("oi"), run_config=run_config)
    assert net.loaded_user_context == UserContext(user_id="u-async")


@pytest.mark.parametrize("user_id", [None, "", "   "])
async def test_a_context_without_user_id_is_stored_then_refused(llm_server, agent, user_id):
    context = UserContext(user_id=user_id)
    net = SimpleNamespace(profiles=lambda m: context)
    with pytest.raises(ValueError, match=MISSING_USER_ID):
        await run_with_user_context(net, agent, user("oi"))
    assert net.loaded_user_context is context and llm_server.chat_requests == []


class Refused(ValueError):
    pass


def raise_refused(messages):
    raise Refused("cadastro bloqueado")


def raise_key(messages):
    raise KeyError("telefone")


async def test_loader_errors(llm_server, run_config, agent, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    earlier = UserContext(user_id="antes")
    net = SimpleNamespace(profiles=raise_key, loaded_user_context=earlier)
    assert (await run_with_user_context(net, agent, user("oi"), run_config=run_config)).final_output == "ok"
    assert net.loaded_user_context is earlier and caplog.records == []
    net.profiles = lambda m: None
    await run_with_user_context(net, agent, user("oi"), run_config=run_config)
    assert net.loaded_user_context is earlier
    net.profiles = lambda m: SimpleNamespace(user_id=0)  # a number: its text "0" is fine
    await run_with_user_context(net, agent, user("oi"), run_config=run_config)
    net.profiles = raise_refused
    with pytest.raises(Refused):
        await run_with_user_context(net, agent, user("oi"), run_config=run_config)
    assert len(llm_server.chat_requests) == 3


@pytest.mark.parametrize(
    ("kwargs", "passed"),
    [({}, {}), ({"context": {}}, {"context": {}}), ({"context": 0, "run_config": "rc"}, {"context": 0,
                                                                                        "run_config": "rc"})],
)
async def test_only_given_context_and_run_config_reach_the_sdk(monkeypatch, kwargs, passed):
    calls = []

    async def fake_run(agent, messages, **kw):
        calls.append((agent, messages, kw))
        return "resultado"

    monkeypatch.setattr(Runner, "run", fake_run)
    monkeypatch.setenv("ZORVANE_HOPLIMIT", "7")
    messages = user("oi")
    assert await run_with_user_context(SimpleNamespace(profiles=None), "agente", messages, **kwargs) == "resultado"
    assert calls == [("agente", messages, {"max_turns": 7, **passed})] and calls[0][1] is messages


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((None, None, ()), {}, "Argument 'messages' has incorrect type (expected list, got tuple)"),
        ((None, None, [], None), {}, "takes 3 positional arguments but 4 were given"),
        ((None, None, []), {"contexto": 1}, "unexpected keyword argument 'contexto'"),
    ],
)
def test_run_with_user_context_checks_at_the_call(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        run_with_user_context(*args, **kwargs)
    assert message in str(info.value)
