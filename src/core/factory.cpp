#include "core/factory.hpp"

#include <string>
#include <utility>

#include "core/args.hpp"

namespace zorvane::core {

namespace {

// The checked arguments of a call by name, for implementations that pass
// most of them on.
class ByName {
  public:
    ByName(const FunctionSpec& spec, CheckedImpl impl) : impl_(std::move(impl)) {
        for (const Param& p : spec.params)
            if (p.kind != Kind::VarArgs && p.kind != Kind::VarKeywords) names_.push_back(p.name);
    }

    py::object operator()(Args& a) const {
        py::dict values;
        for (const char* name : names_) values[name] = a[name];
        return impl_(a, values);
    }

  private:
    std::vector<const char*> names_;
    CheckedImpl impl_;
};

// The base text of a thin factory, then the builder.
class ThinFactoryCall {
  public:
    explicit ThinFactoryCall(const ThinFactory& f) : f_(f) {}

    py::object operator()(const Args& a, const py::dict& values) const {
        py::object custom = values["custom_instructions"];
        py::object base = non_empty_text(custom) ? custom : prompt_from_getter(a, values);
        return call_builder(a, values, base, f_.handoff_description, f_.builder_keywords);
    }

  private:
    py::object prompt_from_getter(const Args& a, const py::dict& values) const {
        py::dict kw;
        for (const char* name : f_.getter_keywords) kw[name] = values[name];
        return a.late(f_.getter)(**kw);
    }

    const ThinFactory& f_;
};

}  // namespace

py::object define_by_name(Module& m, const FunctionSpec& spec, CheckedImpl impl) {
    return m.function(spec, ByName(spec, std::move(impl)));
}

py::object define_checked(Module& m, const FunctionSpec& spec, CheckedImpl impl) {
    FunctionSpec truth_first = spec;
    truth_first.order = CheckOrder::TruthFirst;
    return define_by_name(m, truth_first, std::move(impl));
}

namespace {
py::list list_or_new(const py::object& value) {
    if (value.is_none() || py::len(value) == 0) return py::list();
    return py::reinterpret_borrow<py::list>(value);
}
}  // namespace

py::object assemble_agent(const Args& a, const AgentParts& parts) {
    py::dict kw;
    kw["name"] = parts.name;
    kw["handoff_description"] = parts.handoff_description;
    kw["instructions"] = parts.instructions;
    kw["tools"] = list_or_new(parts.tools);
    kw["handoffs"] = list_or_new(parts.handoffs);
    kw["input_guardrails"] = list_or_new(parts.guardrails);
    if (non_empty_text(parts.model)) kw["model"] = parts.model;
    Logger(a.logger())
        .info("Created agent: name=%s, tools=%d, handoffs=%d", parts.name, py::len(kw["tools"]),
              py::len(kw["handoffs"]));
    return a.late("Agent")[a.late("ContextNote")](**kw);
}

void import_agent_types(Module& m) {
    m.import_from("agents", "Agent");
    m.import_from("zorvane.models", "ContextNote");
}

void define_agent_type(Module& m, const char* type_name) {
    py::dict ns = m.ns();
    m.constant(type_name, ns["Agent"][ns["ContextNote"]]);
}

py::object call_builder(const Args& a, const py::dict& values, const py::object& instructions,
                        const char* handoff_description, const std::vector<const char*>& keywords) {
    py::dict kw;
    kw["name"] = values["name"];
    kw["instructions"] = instructions;
    kw["handoff_description"] = py::str(handoff_description);
    for (const char* name : keywords) kw[name] = values[name];
    return a.late("_build_agent")(**kw);
}

void define_thin_factory(Module& m, const ThinFactory& factory) {
    m.py().doc() = factory.module_doc;
    import_agent_types(m);
    m.import_from(factory.getter_module, factory.getter);
    m.import_from("zorvane.agents._factory", "_build_agent");
    define_agent_type(m, factory.type_name);
    define_checked(m, factory.spec, ThinFactoryCall(factory));
}

}  // namespace zorvane::core
