"""Network contracts: real typing Protocols that classes meet without deriving from them."""

from __future__ import annotations

import inspect
import subprocess
import sys
import typing

import pytest

from support.fresh import python_path
from zorvane.multiagent.protocol import BaseNetwork, HasAgentMetadata


@pytest.mark.parametrize("contract", [BaseNetwork, HasAgentMetadata])
def test_contracts_are_protocols_that_are_not_runtime_checkable(contract):
    assert contract.__bases__ == (typing.Protocol,) and contract._is_protocol
    assert contract.__module__ == "zorvane.multiagent.protocol"
    with pytest.raises(TypeError):
        isinstance(object(), contract)
    with pytest.raises(TypeError):
        contract()


def test_declared_types():
    assert typing.get_type_hints(BaseNetwork.run)["messages"] == list[dict[str, typing.Any]]
    assert str(inspect.signature(BaseNetwork.run)) == "(self, messages: 'list[dict[str, Any]]', **kw: 'Any') -> 'str'"
    assert inspect.iscoroutinefunction(BaseNetwork.run)
    assert HasAgentMetadata.__annotations__ == {"agent_metadata": "Dict[str, 'AgentMetadata']"}
    with pytest.raises(NameError):  # named for type checking only
        typing.get_type_hints(HasAgentMetadata)
    assert not hasattr(HasAgentMetadata, "agent_metadata")


async def test_the_inherited_stub_run():
    class Stub(BaseNetwork):
        pass

    network = Stub()
    assert await network.run([{"role": "user", "content": "oi"}], run_id="r1") is None
    with pytest.raises(TypeError, match="Argument 'messages' has incorrect type \\(expected list, got tuple\\)"):
        network.run(())
    with pytest.raises(TypeError):
        network.run(None)


def test_loading_the_contracts_loads_no_other_module_of_the_package():
    code = (
        "import sys, zorvane.multiagent.protocol\n"
        "print(sorted(m for m in sys.modules if m.startswith('zorvane.multiagent.')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": python_path()})
    assert out.stdout.strip() == "['zorvane.multiagent.protocol']"
