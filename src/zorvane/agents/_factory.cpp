// The builder every simple specialist factory shares.
//
// An agent's instructions are composed once here: the package's recommended
// prefix, the factory's base text, the style block and the single-reply text.
// The model then receives either a prompt optimised offline for it (from the
// optimiser cache) or the canonical text reshaped for its model family by the
// dialect transforms, or the canonical text itself. Every collaborator is a
// module attribute looked up at call time, and the configuration is fetched
// anew on every resolution, so a host (or a test) that switches the mode, the
// provider, the default model or the dialect sees it at the next build.
#include "core/core.hpp"
#include "core/factory.hpp"

namespace zorvane::agents::factory {
namespace {
using core::Check;
using core::Kind;

constexpr const char* kStyleSectionMarker = "\n\n## Estilo de Comunicação\n";

// The closing wrapping a dialect puts at the very end of a text: the XML-like
// dialect closes its last section (or its role block, when the text has no
// non-empty section), followed by the final line break of its blank-line
// normalisation. A tail cut from a reshaped text keeps that closer; carried
// into the next text, it would be closed a second time by the next transform.
constexpr const char* kDialectClosers[] = {"\n</section>\n", "\n</role>\n"};

using core::is_text;

py::object apply_dialect_function(const core::Args& a) {
    // The transforms module may be installed after this one was loaded: the
    // package's lazy re-export then supplies it.
    if (a.globals().contains("apply_dialect")) return a.late("apply_dialect");
    return core::import_attr("zorvane.prompts.dialect", "apply_dialect");
}

py::str resolved_text(const py::object& value, const char* what) {
    return core::expect_str(value, what);
}

py::object cached_prompt(const core::Args& a, const py::object& config, const py::str& instructions,
                         const py::object& model) {
    py::object mode = config.attr("prompt_optim_mode");
    if (is_text(mode, "off")) return py::none();
    return a.late("_try_optim_cache")(instructions, model, config.attr("provider"), mode);
}

py::object chosen_dialect(const core::Args& a, const py::object& config, const py::object& model) {
    py::object configured = config.attr("prompt_dialect");
    if (py::bool_(configured)) return configured;
    return a.late("resolve_dialect")(config.attr("provider"), model);
}

py::object apply_dialect_to_instructions(core::Args& a) {
    core::Logger log(a.logger());
    py::str instructions = a.str("instructions");
    auto override_model = a.opt_str("model_override");
    py::object config = a.late("get_config")();
    py::object model = override_model && py::len(*override_model) > 0
                           ? py::object(*override_model)
                           : py::object(config.attr("default_model"));

    py::object cached = cached_prompt(a, config, instructions, model);
    if (!cached.is_none()) {
        py::str text = resolved_text(cached, "cached");
        log.debug("agent-build: using optim-cached prompt (model=%s, bytes=%d)", model,
                  py::int_(py::len(text)));
        return text;
    }
    if (!py::bool_(config.attr("prompt_dialect_enabled"))) return instructions;

    py::object dialect = chosen_dialect(a, config, model);
    if (!dialect.is_none() && !core::is_exact_str(dialect)) core::raise_arg_type("dialect", "str", dialect);
    if (is_text(dialect, "gpt")) return instructions;
    py::str result = resolved_text(apply_dialect_function(a)(instructions, dialect), "result");
    log.debug("agent-build: dialect=%s applied (provider=%s, model=%s, in=%d bytes, out=%d bytes)", dialect,
              config.attr("provider"), model, py::int_(py::len(instructions)), py::int_(py::len(result)));
    return result;
}

[[noreturn]] void raise_no_forced_prompt(const core::Args& a, const py::str& instructions,
                                         const py::str& model, const py::str& provider) {
    py::dict kw;
    kw["provider"] = provider;
    py::object key_hint = a.late("cache_key_for")(instructions, **kw);
    py::object cached_models = a.late("OptimCache")().attr("list_models")(key_hint);
    py::str listed = py::bool_(cached_models) ? py::str(cached_models) : py::str("<none>");
    py::str message =
        py::str("prompt_optim_mode='force' but no optimized prompt is cached for (hash=") +
        py::str(key_hint) + py::str(", model=") + py::repr(model) +
        py::str("). Cached models for this hash: ") + listed +
        py::str(". Run zorvane.optim.optimize_prompt(...) or switch prompt_optim_mode to 'fallback'.");
    core::raise(PyExc_RuntimeError, message);
}

py::object try_optim_cache(core::Args& a) {
    py::str instructions = a.str("instructions"), model = a.str("model"), provider = a.str("provider");
    py::dict kw;
    kw["provider"] = provider;
    py::object cached = a.late("get_optimized_prompt")(instructions, model, **kw);
    if (!cached.is_none()) return resolved_text(cached, "cached");
    if (!is_text(a.str("mode"), "force")) return py::none();
    raise_no_forced_prompt(a, instructions, model, provider);
}

py::object build_agent(const core::Args& a, const py::dict& v) {
    py::object text = py::str(a.late("RECOMMENDED_PROMPT_PREFIX")) + py::str(" ") + v["instructions"];
    py::object style = v["style_instructions"];
    if (py::len(style) > 0) text = text + style;
    if (py::bool_(v["single_reply"])) text = text + a.late("SINGLE_REPLY_INSTRUCTION");

    py::dict resolve_kw;
    resolve_kw["model_override"] = v["model"];
    py::object instructions = a.late("_apply_dialect_to_instructions")(text, **resolve_kw);
    return core::assemble_agent(a, {v["name"], v["handoff_description"], instructions, v["tools"],
                                    v["handoffs"], v["guardrails"], v["model"]});
}

py::str current_instructions(const py::object& agent) {
    // Only a missing attribute counts as no instructions; a failing read is
    // the agent's own error and leaves it untouched.
    py::object current = core::getattr_or(agent, "instructions");
    // Dynamic instructions (a function the SDK calls per run) hold no style
    // block to keep: they are replaced as a whole.
    if (!current || !PyUnicode_Check(current.ptr())) return py::str("");
    // Text of a subclass counts as text; its exact-str copy is searched.
    PyObject* text = PyUnicode_FromObject(current.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::str without_dialect_closer(const py::str& tail) {
    for (const char* closer : kDialectClosers) {
        py::str end(closer);
        if (py::bool_(tail.attr("endswith")(end)))
            return tail[py::slice(py::int_(0), py::int_(py::len(tail) - py::len(end)), py::none())];
    }
    return tail;
}

py::str style_block_of(const py::str& current) {
    py::ssize_t at = py::int_(current.attr("find")(py::str(kStyleSectionMarker))).cast<py::ssize_t>();
    if (at < 0) return py::str("");
    py::str tail = current[py::slice(py::int_(at), py::none(), py::none())];
    return without_dialect_closer(tail);
}

py::object set_agent_instructions(core::Args& a) {
    py::object agent = a["agent"];
    py::str style = style_block_of(current_instructions(agent));
    py::object text = py::str(a.late("RECOMMENDED_PROMPT_PREFIX")) + py::str(" ") + a.str("instructions");
    if (py::len(style) > 0) text = text + style;
    agent.attr("instructions") = a.late("_apply_dialect_to_instructions")(text);
    return py::none();
}

const core::FunctionSpec apply_dialect_to_instructions_spec{
    "_apply_dialect_to_instructions",
    {{"instructions", Check::Str}, {"model_override", Check::OptStr, nullptr, "None"}},
    "str",
    "Return the instructions the agent's model will actually receive.\n\n"
    "The model is ``model_override`` when non-empty, else the configured\n"
    "``default_model``. Unless ``prompt_optim_mode`` is \"off\", a prompt the\n"
    "optimiser cached for that model wins as it is. Otherwise, with dialects\n"
    "enabled, the text is reshaped for the model family (the configured\n"
    "``prompt_dialect``, or the one ``resolve_dialect`` picks); \"gpt\" and\n"
    "disabled dialects leave it unchanged."};

const core::FunctionSpec try_optim_cache_spec{
    "_try_optim_cache",
    {{"instructions", Check::Str}, {"model", Check::Str}, {"provider", Check::Str}, {"mode", Check::Str}},
    "Optional[str]",
    "Return the optimised prompt cached for these instructions and model, or None.\n\n"
    "In mode \"force\" a miss is an error: RuntimeError names the cache key and\n"
    "the models that do have a prompt under it."};

const core::FunctionSpec build_agent_spec{
    "_build_agent",
    {{"name", Check::Str, nullptr, nullptr, Kind::KeywordOnly},
     {"instructions", Check::Str, nullptr, nullptr, Kind::KeywordOnly},
     {"handoff_description", Check::Str, nullptr, nullptr, Kind::KeywordOnly},
     {"handoffs", Check::OptList, "Optional[List[Any]]", "None", Kind::KeywordOnly},
     {"tools", Check::OptList, "Optional[List[Any]]", "None", Kind::KeywordOnly},
     {"guardrails", Check::OptList, "Optional[List[Any]]", "None", Kind::KeywordOnly},
     {"style_instructions", Check::Str, nullptr, "''", Kind::KeywordOnly},
     {"single_reply", Check::Bool, nullptr, "False", Kind::KeywordOnly},
     {"model", Check::OptStr, nullptr, "None", Kind::KeywordOnly}},
    "Agent[ContextNote]",
    "Build the SDK agent of a simple specialist.\n\n"
    "The instructions are the recommended prompt prefix, one space and\n"
    "``instructions``, then ``style_instructions`` and, when ``single_reply`` is\n"
    "true, the single-reply instruction, all appended as given; the result passes\n"
    "through the optimiser cache or the model family's dialect. Empty or absent\n"
    "tool, handoff and guardrail lists become new empty lists; a non-empty\n"
    "``model`` is the agent's own model."};

const core::FunctionSpec set_agent_instructions_spec{
    "set_agent_instructions",
    {{"agent", Check::Any, ""}, {"instructions", Check::Str}},
    "None",
    "Replace an existing agent's instructions, keeping its style block.\n\n"
    "Whatever follows the style heading in the current instructions (the style\n"
    "block and a single-reply text after it) is kept after the recommended\n"
    "prefix and the new ``instructions``; the whole text is resolved again for\n"
    "the configured default model."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Shared builder of the simple specialist agents.\n\n"
        "``_build_agent`` composes an agent's instructions (recommended prefix,\n"
        "base text, style block, single-reply text), resolves what its model\n"
        "receives (an optimised prompt from the cache, or the text in the model\n"
        "family's dialect) and builds the SDK ``Agent[ContextNote]``.\n"
        "``set_agent_instructions`` replaces the instructions of an existing agent\n"
        "without losing its style block.";
    m.import_from("agents", "Agent");
    m.import_from("zorvane.config", "RECOMMENDED_PROMPT_PREFIX");
    m.import_from("zorvane.config", "SINGLE_REPLY_INSTRUCTION");
    m.import_from("zorvane.config.settings", "get_config");
    m.import_from("zorvane.models", "ContextNote");
    m.import_from("zorvane.optim", "OptimCache");
    m.import_from("zorvane.optim", "cache_key_for");
    m.import_from("zorvane.optim", "get_optimized_prompt");
    py::object dialect = core::import("zorvane.prompts.dialect");
    m.constant("resolve_dialect", dialect.attr("resolve_dialect"));
    // Absent while the transforms module is not installed; looked up through
    // the package's re-export at call time then.
    if (py::object apply = core::getattr_or(dialect, "apply_dialect")) m.constant("apply_dialect", apply);

    m.logger();
    m.constant("_STYLE_SECTION_MARKER", py::str(kStyleSectionMarker));
    m.function(apply_dialect_to_instructions_spec, apply_dialect_to_instructions);
    m.function(try_optim_cache_spec, try_optim_cache);
    core::define_checked(m, build_agent_spec, build_agent);
    m.function(set_agent_instructions_spec, set_agent_instructions);
}

}  // namespace zorvane::agents::factory

ZORVANE_MODULE(_factory, zorvane::agents::factory::define)
