// Requests per user within a sliding window, for the host to ask before it
// runs any agent on an incoming message.
//
// The state is native: per user a window of request times (oldest first, at
// most max_requests of them, since only a check below the limit appends) and
// the user's lock, handed out together by the table's lookup. Each operation
// does a bounded amount of work under its locks and waits for nothing else,
// so an asynchronous host calls it straight from its event loop.
#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "core/core.hpp"
#include "core/fast_method.hpp"
#include "core/field_exception.hpp"
#include "core/key_table.hpp"
#include "core/native_self.hpp"
#include "core/python_init.hpp"

namespace zorvane::utils::throttle {
namespace {

using Window = std::deque<double>;
using Table = core::KeyTable<Window>;

// Only published, as the class attribute _EVICT_INTERVAL; the table is constructed from the window
// and the user limit alone.
constexpr long long kEvictInterval = 100;

// Drops the times that no longer count: a request counts while its time is
// later than now minus one window, so one exactly a window old is gone.
void clean_window(Window& window, double now, double window_seconds) {
    // With a window of 60 and now at 160 the cutoff is 100, so a request at 100 is dropped and one
    // at 100.5 is kept. The loop stops at the first time that still counts, which is right only
    // while the deque is in ascending order.
    const double cutoff = core::minus(now, window_seconds);
    while (!window.empty() && window.front() <= cutoff) window.pop_front();
}

// Holds fixed settings plus the table of windows. Unlike a quota, the count needs no separate
// total: the size of a cleaned window is the number of requests used, so each reader cleans before
// it looks at the size.
class Throttle {
  public:
    // Relies on make_throttle having refused a limit or window that is not positive; check() needs
    // a limit of at least 1 to read the front of a full window.
    Throttle(py::dict module_ns, py::object own_error, py::int_ max_requests, py::int_ window_seconds,
             py::int_ max_users)
        : module_ns_(std::move(module_ns)),
          own_error_(std::move(own_error)),
          max_requests_obj_(std::move(max_requests)),
          window_obj_(std::move(window_seconds)),
          max_users_obj_(std::move(max_users)),
          max_requests_(core::saturated(max_requests_obj_)),
          window_(core::float_seconds(window_obj_)),
          table_(window_, core::saturated(max_users_obj_)) {}

    // Answers for this moment and reserves nothing: another thread may take the last place before
    // the caller gets to check(). The lookup still makes an unknown user, who then counts in
    // active_users.
    bool is_allowed(py::handle self, py::handle user_id) {
        Table::Hold hold = table_.hold(self, user_id);
        clean_window(hold.state(), hold.now(), window_);
        return static_cast<long long>(hold.state().size()) < max_requests_;
    }

    // None when admitted; else the error to raise, already set.
    py::object check(py::handle self, py::handle user_id) {
        // Example with a limit of 2 and a window of 60: requests at 100 and 130, asked again at
        // 140, give 60 - (140 - 100) = 20. At 160 the request at 100 is dropped, the size falls to
        // 1 and the next check is admitted.
        double retry_after = 0.0;
        {
            // The size test and the append share this one hold, so two threads cannot both take a
            // user's last place. The block ends before the error is built, since that runs Python
            // code which might call this limiter again.
            Table::Hold hold = table_.hold(self, user_id);
            Window& window = hold.state();
            const double now = hold.now();
            clean_window(window, now, window_);
            // Once this fails the window holds at least max_requests_ times, and that is at least
            // 1, so front() below is valid without an emptiness test.
            if (static_cast<long long>(window.size()) < max_requests_) {
                // The time used for cleaning is also the one stored, which keeps the deque
                // ascending as long as hold.now() does not go back for this user.
                window.push_back(now);
                return py::none();
            }
            // Refusals are not recorded, so repeating them never pushes the wait further.
            retry_after = std::max(0.0, window_ - (now - window.front()));
        }
        return exceeded(user_id, retry_after);
    }

    void reset(py::handle self, py::handle user_id) {
        Table::Hold hold = table_.hold(self, user_id);
        // Forgets the request times but keeps the user in the table, so active_users does not
        // drop.
        hold.state().clear();
    }

    void reset_all() {
        // Clears the windows in place through the table and removes nobody; users leave only
        // through eviction.
        table_.for_each([](const py::str&, Window& window) { window.clear(); });
    }

    // Reports without recording a request, though it cleans the window and, like the other
    // lookups, makes a user not seen before.
    py::dict get_stats(py::handle self, py::handle user_id) {
        long long count = 0;
        {
            Table::Hold hold = table_.hold(self, user_id);
            clean_window(hold.state(), hold.now(), window_);
            // The count is taken out under the lock, and the Python objects are built from it
            // afterwards.
            count = static_cast<long long>(hold.state().size());
        }
        py::int_ remaining = core::remaining(max_requests_obj_, core::ExactInt(count));
        py::dict stats;
        stats["user_id"] = user_id;
        stats["requests_in_window"] = count;
        stats["max_requests"] = max_requests_obj_;
        stats["window_seconds"] = window_obj_;
        stats["remaining"] = remaining;
        // Derived from remaining and not from a second look at the window, so the two fields of
        // one snapshot cannot contradict each other when a check runs in between.
        stats["allowed"] = py::bool_(remaining > py::int_(0));
        return stats;
    }

    size_t active_users() { return table_.size(); }
    Table& table() { return table_; }
    const py::int_& max_requests() const { return max_requests_obj_; }
    const py::int_& window_seconds() const { return window_obj_; }
    const py::int_& max_users() const { return max_users_obj_; }
    const py::dict& module_ns() const { return module_ns_; }
    const py::object& own_error() const { return own_error_; }

    py::dict windows() {
        // Fetched once, ahead of the pass over the users, and reused for each window.
        py::object deque = core::import_attr("collections", "deque");
        // Windows are copied as they stand, without cleaning, so a user who has been quiet can
        // show times that no longer count. For the number that does, use get_stats.
        return table_.snapshot([&](const Window& window) {
            py::list times;
            for (double t : window) times.append(t);
            return deque(times);
        });
    }

  private:
    // Sets RateLimitExceededError (looked up now) as the current error.
    py::object exceeded(py::handle user_id, double retry_after) {
        // Fetched on each refusal and not cached, so replacing the name in the module namespace
        // changes what is raised from then on.
        py::object error = core::late(module_ns_, "RateLimitExceededError");
        // The module's own class takes the fields in this order; by position
        // it is built without a keyword dict.
        if (error.is(own_error_))
            return core::set_error(error(user_id, max_requests_obj_, window_obj_, retry_after));
        // Reached only when the name no longer refers to the module's own class. Keywords spare
        // the replacement from matching the positional order, but it has to accept these four
        // names.
        return core::set_error(
            error(py::arg("user_id") = user_id, py::arg("max_requests") = max_requests_obj_,
                  py::arg("window_seconds") = window_obj_, py::arg("retry_after") = retry_after));
    }

    py::dict module_ns_;
    py::object own_error_;
    // Kept as the Python integers given, after conversion, so stats, errors and properties show
    // the exact values even where the native limit is saturated.
    py::int_ max_requests_obj_, window_obj_, max_users_obj_;
    // Saturated form of the limit, for comparing with the deque's size without calling into
    // Python.
    long long max_requests_;
    double window_;  // float_seconds of window_obj_
    // Must stay declared after window_ and max_users_obj_: members are initialised in declaration
    // order and the table is built from both.
    Table table_;
};

using Handle = core::LimiterHandle<Throttle>;

// The single way to build a limiter, used by the constructor and by renew. All conversions and
// tests come before the object is made, so a bad value never leaves a half-built one.
core::GilShared<Throttle> make_throttle(const py::dict& module_ns, const py::object& own_error,
                                        const py::object& max_requests, const py::object& window_seconds,
                                        const py::object& max_users) {
    py::int_ requests = core::to_int(max_requests, "max_requests");
    py::int_ window = core::to_int(window_seconds, "window_seconds");
    py::int_ users = core::to_int(max_users, "max_users");
    // The test sees the converted value, so a limit of 0.9 has become 0 and is refused. max_users
    // gets no range test here, only the conversion.
    if (requests <= py::int_(0)) throw py::value_error("max_requests deve ser positivo");
    if (window <= py::int_(0)) throw py::value_error("window_seconds deve ser positivo");
    return core::GilShared<Throttle>::make(module_ns, own_error, requests, window, users);
}

// The limiter the instance holds now, kept for the whole call.
core::GilShared<Throttle> self_of(py::handle self) {
    // Copying the shared pointer keeps the limiter alive until the end of the caller's expression,
    // even if renew swaps current during the call.
    return core::native_self<Handle>(self).current;
}

// A second __init__: a new limiter with the new settings, validated first,
// in place of the old one.
bool renew(py::handle self, const py::tuple& values) {
    // No native object means nothing to renew, and the caller is told so with false.
    Handle* handle = core::built_native<Handle>(self);
    if (handle == nullptr) return false;
    const Throttle& old = *handle->current;
    // The right side is complete before current changes, so an exception keeps the old limiter
    // with its counts. After a success the users start with empty windows. The namespace and error
    // class come from the old limiter, as Python passes only the settings.
    handle->current = make_throttle(old.module_ns(), old.own_error(), values[0], values[1], values[2]);
    return true;
}

// The per-user operations, on the fast calling path.
py::object is_allowed(py::handle self, PyObject* const* args) {
    // The argument is turned into a key before the limiter is fetched, so a refusal here touches
    // no window.
    py::handle user_id = core::key_arg(args[0], "user_id");
    return py::bool_(self_of(self)->is_allowed(self, user_id));
}
py::object check(py::handle self, PyObject* const* args) {
    py::handle user_id = core::key_arg(args[0], "user_id");
    // Passes on what the limiter returns: None, or the result of set_error when the window is
    // full.
    return self_of(self)->check(self, user_id);
}
py::object reset(py::handle self, PyObject* const* args) {
    py::handle user_id = core::key_arg(args[0], "user_id");
    self_of(self)->reset(self, user_id);
    return py::none();
}
py::object get_stats(py::handle self, PyObject* const* args) {
    py::handle user_id = core::key_arg(args[0], "user_id");
    return self_of(self)->get_stats(self, user_id);
}
py::object reset_all(py::handle self, PyObject* const*) {
    self_of(self)->reset_all();
    return py::none();
}

// Parameter names are listed in the order in which the function reads args, and the type names
// follow the same order.
constexpr core::FastMethod kIsAllowed{
    "is_allowed",
    {"user_id"},
    "Diz se o usuário ainda tem requisição disponível na janela atual, sem\n"
    "registrar nenhuma.",
    is_allowed,
    {"str"},
    "bool"};
constexpr core::FastMethod kCheck{"check",
                                  {"user_id"},
                                  "Registra uma requisição do usuário, ou levanta RateLimitExceededError\n"
                                  "quando a janela está cheia (a requisição recusada não é registrada).",
                                  check,
                                  {"str"},
                                  "None"};
constexpr core::FastMethod kReset{"reset", {"user_id"}, "Esvazia a janela do usuário.",
                                  reset,   {"str"},     "None"};
constexpr core::FastMethod kGetStats{"get_stats",
                                     {"user_id"},
                                     "Retrato do usuário: requisições na janela, limite, janela, restantes\n"
                                     "e se a próxima seria aceita. Não registra requisição.",
                                     get_stats,
                                     {"str"},
                                     "Dict[str, Any]"};
constexpr core::FastMethod kResetAll{
    "reset_all", {}, "Esvazia a janela de todos os usuários; eles continuam em memória.",
    reset_all,   {}, "None"};
// Takes self_of as a template argument, as the next descriptor does, so the shared routine finds
// the limiter currently in the handle.
constexpr core::FastMethod kMaybeEvict{"_maybe_evict",
                                       {},
                                       "Conta uma consulta e roda a remoção dos inativos quando é a hora.",
                                       core::maybe_evict_method<self_of>,
                                       {},
                                       "None"};
constexpr core::FastMethod kEvictStale{"_evict_stale",
                                       {},
                                       "Remove os usuários inativos por duas janelas ou mais.",
                                       core::evict_stale_method<self_of>,
                                       {},
                                       "None"};

// After self, the order must match both the constructor lambda in define and the indexes renew
// uses: values[0] is the request limit, values[1] the window and values[2] the user limit, which
// defaults to 10000.
const core::FunctionSpec kInitSpec{
    "__init__",
    {{"self", core::Check::Any, ""},
     {"max_requests", core::Check::Int},
     {"window_seconds", core::Check::Int},
     {"max_users", core::Check::Int, nullptr, "10000"}},
    "None",
    "Cria o limitador: ``max_requests`` por usuário a cada ``window_seconds``\n"
    "segundos, com até ``max_users`` usuários antes de forçar a remoção dos\n"
    "inativos. Valores não inteiros são truncados; ``max_requests`` e\n"
    "``window_seconds`` precisam ser positivos."};

// RateLimitExceededError(user_id, max_requests, window_seconds, retry_after)
py::object error_init(py::handle self, PyObject* const* args) {
    // The order of args is the one exceeded() uses for its positional call; changing it in only
    // one place would put values under the wrong names.
    py::handle user_id = core::key_arg(args[0], "user_id");
    py::int_ max_requests = core::to_int(args[1], "max_requests");
    py::int_ window_seconds = core::to_int(args[2], "window_seconds");
    py::float_ retry_after = core::to_float(args[3], "retry_after");
    // %U takes a str object directly, while %S applies str() to the integers, so they print in
    // full at any size. The result is a new reference that py::str takes over. The temporary from
    // fixed1 lives until the full expression ends, so its pointer is valid during the call.
    py::str message = py::reinterpret_steal<py::str>(PyUnicode_FromFormat(
        "Rate limit excedido para usuario '%U': %S requisicoes por %Ss. Tente novamente em %Us.",
        user_id.ptr(), max_requests.ptr(), window_seconds.ptr(), core::fixed1(retry_after).ptr()));
    // Null comes with the Python error already set, and throwing passes that error on before any
    // field is stored.
    if (!message) throw py::error_already_set();
    core::init_fields(self,
                      {{"user_id", user_id},
                       {"max_requests", max_requests},
                       {"window_seconds", window_seconds},
                       {"retry_after", retry_after}},
                      message);
    return py::none();
}

// Added to the exception class in define, so the error can also be built from Python with these
// names.
constexpr core::FastMethod kErrorInit{"__init__",
                                      {"user_id", "max_requests", "window_seconds", "retry_after"},
                                      "Guarda os campos e monta a mensagem.",
                                      error_init,
                                      {"str", "int", "int", "float"},
                                      "None"};

const char* const kModuleDoc =
    "Limitador de requisições por usuário, com janela deslizante.\n\n"
    "O host consulta o limitador no início de cada mensagem recebida, antes\n"
    "de rodar qualquer agente::\n\n"
    "    from agents import Runner\n"
    "    from zorvane import RateLimitExceededError, Throttle\n\n"
    "    throttle = Throttle(max_requests=10, window_seconds=60)\n\n"
    "    async def handle_message(user_id: str, message: str) -> str:\n"
    "        try:\n"
    "            throttle.check(user_id)\n"
    "        except RateLimitExceededError:\n"
    "            return \"Limite de mensagens atingido. Tente novamente em breve.\"\n"
    "        result = await Runner.run(network.triage, message)\n"
    "        return result.final_output\n\n"
    "``is_allowed`` responde à mesma pergunta sem contar uma requisição,\n"
    "``get_stats`` dá um retrato para exibição ou monitoramento, e ``reset`` e\n"
    "``reset_all`` zeram contadores após uma ação administrativa.\n";

const char* const kErrorDoc =
    "Levantada por ``Throttle.check`` quando o usuário esgotou as requisições\n"
    "da janela. ``retry_after`` diz em quantos segundos a próxima requisição\n"
    "desse usuário seria aceita.";

const char* const kThrottleDoc =
    "Limitador com janela deslizante por identificador de usuário.\n\n"
    "- Remove automaticamente usuários inativos por duas janelas.\n"
    "- Seguro com várias threads: cada usuário tem seu próprio lock.\n"
    "- Adequado a código assíncrono: nenhuma operação segura o event loop\n"
    "  por muito tempo.\n"
    "- ``max_users`` é um limite de segurança dos usuários mantidos em\n"
    "  memória: ao ser atingido, força uma remoção dos inativos.\n\n"
    "Exemplo::\n\n"
    "    throttle = Throttle(max_requests=5, window_seconds=60)\n"
    "    throttle.check(\"user-1\")  # levanta RateLimitExceededError no limite\n"
    "    throttle.is_allowed(\"user-1\")  # True até a quinta requisição\n";

}  // namespace

// Builds the error class first, then the limiter class whose constructor captures it together with
// the module namespace.
void define(core::Module& m) {
    m.py().doc() = kModuleDoc;
    py::dict ns = m.ns();

    // The limiters receive this same object as own_error. As long as the module's name still
    // refers to it, refusals take the positional path.
    py::object error = core::exception_type(m, "RateLimitExceededError", kErrorDoc);
    core::add_fast_method<kErrorInit>(error);
    m.constant("RateLimitExceededError", error);

    // dynamic_attr gives instances a __dict__, and module_local limits the type registration to
    // this extension module.
    py::class_<Handle> cls(m.py(), "Throttle", py::module_local(), py::dynamic_attr(), kThrottleDoc);
    // Captures by value, so the lambda holds its own references to the namespace and the error
    // class for as long as the constructor exists.
    cls.def(py::init([ns, error](const py::object& max_requests, const py::object& window_seconds,
                                 const py::object& max_users) {
        // The handle is owned here until it is returned; if make_throttle refuses a setting it is
        // freed, and no instance is completed.
        auto handle = std::make_unique<Handle>();
        handle->current = make_throttle(ns, error, max_requests, window_seconds, max_users);
        return handle;
    }));
    // Hands over renew, which serves a repeated __init__ on an instance that already has its
    // limiter.
    core::python_init(m, cls, kInitSpec, renew);
    cls.attr("_EVICT_INTERVAL") = kEvictInterval;
    core::add_fast_method<kIsAllowed>(cls);
    core::add_fast_method<kCheck>(cls);
    core::add_fast_method<kReset>(cls);
    core::add_fast_method<kResetAll>(cls);
    core::add_fast_method<kGetStats>(cls);
    // Users whose requests have all expired are still counted until a sweep removes them.
    cls.def_property_readonly(
        "active_users", [](const py::object& self) { return self_of(self)->active_users(); },
        "Número de usuários mantidos em memória.");
    core::add_fast_method<kMaybeEvict>(cls);
    core::add_fast_method<kEvictStale>(cls);
    // Returning through a lambda without an explicit type copies the integer, so it does not
    // depend on the limiter outliving the call. The two getters below do the same.
    cls.def_property_readonly("_max_requests",
                              [](const py::object& self) { return self_of(self)->max_requests(); });
    cls.def_property_readonly("_window_seconds",
                              [](const py::object& self) { return self_of(self)->window_seconds(); });
    cls.def_property_readonly("_max_users",
                              [](const py::object& self) { return self_of(self)->max_users(); });
    cls.def_property_readonly("_call_count",
                              [](const py::object& self) { return self_of(self)->table().call_count(); });
    cls.def_property_readonly(
        "_windows", [](const py::object& self) { return self_of(self)->windows(); },
        "Cópia das janelas: usuário -> deque dos horários das requisições.");
    cls.def_property_readonly(
        "_last_access", [](const py::object& self) { return self_of(self)->table().last_access(); },
        "Cópia do último acesso de cada usuário.");
}

}  // namespace zorvane::utils::throttle

ZORVANE_MODULE(throttle, zorvane::utils::throttle::define)
