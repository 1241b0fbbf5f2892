// Structural contracts of networks, so that code can name one static type
// for network classes that share no base class. Neither contract is
// runtime-checkable: they serve static typing and documentation. Loading this
// module loads no other part of the package.
#include "core/core.hpp"

namespace zorvane::multiagent::protocol {
namespace {

using core::Check;
using core::Kind;

core::Coro stub_run() {
    co_return py::none();
}

py::object run(core::Args& a) {
    return a.coroutine(stub_run());
}

const core::FunctionSpec run_spec{
    "run",
    {{"self", Check::Any, ""},
     {"messages", Check::List, "list[dict[str, Any]]"},
     {"kw", Check::Any, "Any", nullptr, Kind::VarKeywords}},
    "str",
    "Run the network on *messages* and return the final user-facing text.",
    true,
};

// class <name>(Protocol): <namespace>, through the interpreter's own class
// machinery, so the result is a real Protocol.
py::object protocol_class(core::Module& m, const char* name, py::dict body) {
    py::tuple bases = py::make_tuple(core::import_attr("typing", "Protocol"));
    py::tuple prepared = core::import_attr("types", "prepare_class")(name, bases);
    py::object meta = prepared[0];
    py::dict ns = prepared[1];
    ns["__module__"] = m.name();
    ns["__qualname__"] = name;
    for (auto item : body) ns[item.first] = item.second;
    return meta(name, bases, ns, **py::dict(prepared[2]));
}

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Network contracts: BaseNetwork (a coroutine run taking the message list\n"
        "and yielding text) and HasAgentMetadata (an agent_metadata mapping).\n"
        "A class satisfies them structurally, without deriving from them.";
    for (const char* name : {"Any", "Dict", "Protocol"}) m.import_from("typing", name);

    py::dict network;
    network["__doc__"] = py::str(
        "The common surface of networks: one coroutine run(messages, **kw) that\n"
        "yields the final user-facing text; further keywords are options of\n"
        "each implementation (run_id, for example).");
    network["run"] = m.callable(run_spec, run, "BaseNetwork.run");
    m.constant("BaseNetwork", protocol_class(m, "BaseNetwork", network));

    py::dict has_metadata;
    has_metadata["__doc__"] = py::str(
        "Anything with an agent_metadata mapping from agent name to AgentMetadata:\n"
        "what sub-agent invocation needs of its network argument.");
    has_metadata["__annotations__"] =
        core::declared_types(m.ns(), {{"agent_metadata", "Dict[str, 'AgentMetadata']"}});
    m.constant("HasAgentMetadata", protocol_class(m, "HasAgentMetadata", has_metadata));
}

}  // namespace zorvane::multiagent::protocol

ZORVANE_MODULE(protocol, zorvane::multiagent::protocol::define)
