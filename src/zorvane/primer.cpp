// Copies the packaged setup guide (primer.md) into a user's project, so that
// someone who only installed the package can hand it to Copilot and have the
// project configured as the guide says. Also the `zorvane-setup` command.
//
// The guide is read through importlib.resources (looked up on the module at
// each call), so it is found however the package was installed.
#include "core/core.hpp"

namespace zorvane::primer {
namespace {
namespace core = zorvane::core;
using core::Check;

constexpr const char* kResource = "primer.md";
constexpr const char* kDefaultOutput = "zorvane_primer.md";
constexpr const char* kMissingResource =
    "Recurso primer.md não encontrado. Instale o pacote novamente: pip install zorvane";

py::object read_guide(core::Args& a) {
    try {
        py::object resource = a.late("files")("zorvane").attr("joinpath")(kResource);
        return resource.attr("read_text")(py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    // Raised outside the handler: an incomplete installation is the news,
    // not the reader's own error.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(kMissingResource);
    error.attr("__suppress_context__") = true;
    core::raise_instance(error);
}

// The default file lands in the working directory, which exists; a given
// path gets its missing folders.
py::object destination(const py::object& path) {
    if (path.is_none()) return core::import_attr("pathlib", "Path")(kDefaultOutput);
    py::object target = core::import_attr("pathlib", "Path")(path);
    target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    return target;
}

py::object setup(core::Args& a) {
    // Text or a path object only, refused before anything is read or written.
    py::object path = a["path"];
    if (!path.is_none() && !core::is_exact_str(path) &&
        !py::isinstance(path, core::import_attr("pathlib", "PurePath")))
        core::raise_arg_type("path", "str or Path", path);
    py::object guide = read_guide(a);
    py::object target = destination(path);
    target.attr("write_text")(guide, py::arg("encoding") = "utf-8");
    py::str written = py::str(target.attr("resolve")());
    core::import_attr("builtins", "print")(core::concat_of(
        "Arquivo criado: ", written,
        ". Compartilhe este arquivo com o Copilot para configurar o projeto conforme o guia."));
    return written;
}

py::object main(core::Args& a) {
    py::object parser = core::import_attr(
        "argparse", "ArgumentParser")(py::arg("description") = "Gera o guia de setup do Copilot no projeto.");
    parser.attr("add_argument")("output", py::arg("nargs") = "?", py::arg("default") = py::none(),
                                py::arg("help") =
                                    "Caminho do arquivo de saída (padrão: zorvane_primer.md no "
                                    "diretório atual)");
    py::object options = parser.attr("parse_args")();
    a.late("setup")(py::arg("path") = options.attr("output"));
    core::import_attr("sys", "exit")(0);
    return py::none();
}

const core::FunctionSpec setup_spec{
    "setup",
    {{"path", Check::Any, "Optional[Union[str, Path]]", "None"}},
    "str",
    "Grava o guia de setup do Copilot em um arquivo no projeto do usuário.\n\n"
    "Sem ``path``, grava zorvane_primer.md no diretório atual; com ``path``, grava nesse\n"
    "arquivo, criando as pastas que faltarem. Retorna o caminho absoluto do arquivo gravado.\n"
    "Levanta FileNotFoundError quando o guia não está no pacote (instalação incompleta)."};

const core::FunctionSpec main_spec{"main", {}, "None", "Entry point para o comando de linha zorvane-setup."};

void define(core::Module& m) {
    m.py().doc() = "Guia de setup do zorvane para o projeto do usuário (comando zorvane-setup).";
    m.import_from("pathlib", "Path");
    m.import_from("typing", "Optional");
    m.import_from("typing", "Union");
    m.import_from("importlib.resources", "files");
    m.function(setup_spec, setup);
    m.function(main_spec, main);
}

}  // namespace
}  // namespace zorvane::primer

ZORVANE_MODULE(primer, zorvane::primer::define)
