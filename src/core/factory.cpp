#include "core/factory.hpp"

#include <string>
#include <utility>

#include "core/args.hpp"

namespace zorvane::core {

namespace {

struct DeclaredCheck {
    const char* name;
    Check check;
};

// Runs the deferred checks of one call, then the implementation.
class CheckedCall {
  public:
    CheckedCall(std::vector<DeclaredCheck> checks, CheckedImpl impl)
        : checks_(std::move(checks)), impl_(std::move(impl)) {}

    py::object operator()(Args& a) const {
        py::dict values;
        for (const DeclaredCheck& c : checks_) values[c.name] = a[c.name];
        for (const DeclaredCheck& c : checks_)
            if (c.check == Check::Bool) values[c.name] = check_value(Check::Bool, values[c.name], c.name);
        for (const DeclaredCheck& c : checks_)
            if (c.check != Check::Bool) values[c.name] = check_value(c.check, values[c.name], c.name);
        return impl_(a, values);
    }

  private:
    std::vector<DeclaredCheck> checks_;
    CheckedImpl impl_;
};

// The FunctionSpec as the binding layer sees it: no checks of its own (they run in
// CheckedCall), the declared annotations unchanged.
FunctionSpec unchecked(const FunctionSpec& spec, std::vector<DeclaredCheck>& checks) {
    FunctionSpec out = spec;
    for (Param& p : out.params) {
        if (p.kind == Kind::VarArgs || p.kind == Kind::VarKeywords) continue;
        checks.push_back({p.name, p.check});
        if (p.annotation == nullptr) p.annotation = implied_annotation(p.check);
        p.check = Check::Any;
    }
    return out;
}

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

py::object define_checked(Module& m, const FunctionSpec& spec, CheckedImpl impl) {
    std::vector<DeclaredCheck> checks;
    FunctionSpec binding = unchecked(spec, checks);
    return m.function(binding, CheckedCall(std::move(checks), std::move(impl)));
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
