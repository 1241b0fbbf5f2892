// The feedback desk's mail: SMTP settings read once from the environment,
// address validation, sending over STARTTLS with a verified certificate, and
// the two HTML mails of a ticket (the customer's confirmation and the support
// team's notification).
//
// Sending answers true or false and never raises for mail trouble: the
// feedback tools go on with their answer to the model either way.
#include "core/core.hpp"

#include <utility>

namespace zorvane::agents::feedback::email {
namespace {
using core::Check;
using core::late;

constexpr const char* kDefaultHost = "smtp.gmail.com";
constexpr const char* kDefaultFrom = "noreply@example.com";
// smtplib applies this to each blocking socket operation, not to the whole dialogue, so a slow
// server can hold a send for longer than 30 seconds in total.
constexpr long kTimeoutSeconds = 30;
// The domain needs a dot followed by at least two ASCII letters at the end, so a bare host name or
// a one-letter ending is refused.
constexpr const char* kEmailPattern = "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$";

// These three stand in for keys missing from the mapping that branding reads. The colour also
// replaces any value that is not a hex colour.
constexpr const char* kDefaultBrandColor = "#4A90D9";
constexpr const char* kDefaultBrandName = "Atendimento";
constexpr const char* kDefaultSlaMessage = "Retornaremos em breve.";
// Badge colour in the team's mail for a priority that has no row in kPriorityLabels.
constexpr const char* kOtherPriorityColor = "#6c757d";
// Stands for a missing name or phone number in the team's mail. The customer's mail greets a
// missing name with Cliente instead.
constexpr const char* kNotGiven = "Não informado";

// ---- address validation --------------------------------------------------------

py::object validar_email(core::Args& a) {
    // fullmatch: "$" alone would let a trailing line feed through.
    py::object match = core::import_attr("re", "fullmatch")(kEmailPattern, a.str("email"));
    // Only the form of the address is judged; no domain is looked up.
    return py::bool_(!match.is_none());
}

const core::FunctionSpec validar_email_spec{
    "_validar_email", {{"email", Check::Str}}, "bool", "Validate email format."};

// ---- sending ----------------------------------------------------------------------

// The mail library (compat32) splits a header value at every line boundary
// str.splitlines() knows, not only CR and LF: refuse them all before
// anything is sent.
void refuse_line_breaks(const char* header, const py::object& value) {
    py::str text(value);
    // splitlines drops the line ends, so the joined text equals the original only if there were
    // none. A subject of two lines, Oi and Bcc: x, becomes OiBcc: x, differs, and is refused. A
    // single line end at the very end is caught as well.
    py::str unbroken = py::str("").attr("join")(text.attr("splitlines")());
    if (!unbroken.equal(text))
        core::raise(PyExc_ValueError, py::str("line break in the ") + py::str(header) + py::str(" header"));
}

// Checks all three header values before making any part. The message is complete before deliver
// opens a connection, so a refused header costs no network traffic.
py::object build_message(const core::Args& a) {
    py::object sender = a.late("SMTP_FROM");
    refuse_line_breaks("Subject", a["assunto"]);
    refuse_line_breaks("From", sender);
    refuse_line_breaks("To", a["destinatario"]);
    // In a multipart/alternative message the parts run from plainest to richest and a mail client
    // shows the last one it can handle. The plain text must therefore be attached before the HTML.
    py::object msg = a.late("MIMEMultipart")("alternative");
    msg["Subject"] = a["assunto"];
    msg["From"] = sender;
    msg["To"] = a["destinatario"];
    py::object text = a["corpo_texto"];
    if (!text.is_none() && py::len(text) > 0) msg.attr("attach")(a.late("MIMEText")(text, "plain", "utf-8"));
    msg.attr("attach")(a.late("MIMEText")(a["corpo_html"], "html", "utf-8"));
    return msg;
}

// QUIT, then close; a connection that already broke is only closed.
void end_dialogue(const py::object& server) {
    try {
        // A failed QUIT is swallowed here if it is an ordinary error: after send_message has
        // succeeded, a broken goodbye must not turn the result into a failure.
        server.attr("quit")();
    } catch (...) {
        core::rethrow_unless_ordinary();
    }
    // Still needed after a failed QUIT, which may leave the socket open.
    server.attr("close")();
}

// Connects, encrypts, logs in and sends, in that order. Ordinary failures are passed on to
// enviar_email after the connection has been ended.
void deliver(const core::Args& a, const py::object& msg) {
    py::dict kw;
    kw["timeout"] = a.late("SMTP_TIMEOUT");
    // Given a host, the constructor connects at once. It stands outside the try because a failed
    // connection leaves no server object to say goodbye to.
    py::object server = a.late("smtplib").attr("SMTP")(a.late("SMTP_HOST"), a.late("SMTP_PORT"), **kw);
    try {
        py::dict tls;
        // The default context checks the certificate chain and the host name. Without a context,
        // starttls would encrypt but not verify who is at the other end.
        tls["context"] = a.late("ssl").attr("create_default_context")();
        // Has to come before the login so that user name and password travel encrypted. smtplib
        // raises if the server does not offer STARTTLS, so the login is then not reached.
        server.attr("starttls")(**tls);
        server.attr("login")(a.late("SMTP_USER"), a.late("SMTP_PASSWORD"));
        // Sender and recipient are taken from the From and To headers that build_message set, so
        // no separate envelope addresses are given.
        server.attr("send_message")(msg);
    } catch (...) {
        core::rethrow_unless_ordinary();
        end_dialogue(server);
        // Rethrows the error that began the cleanup. Whatever end_dialogue caught has been handled
        // by then, so the bare throw refers to this outer exception.
        throw;
    }
    end_dialogue(server);
}

// Turns every ordinary failure into false, so callers must look at the result to learn whether the
// mail went out.
py::object enviar_email(core::Args& a) {
    core::Logger log(a.logger());
    // Tested before the message is built: on a desk without credentials even a malformed header
    // yields a plain false and this one warning.
    if (core::is_empty(a.late("SMTP_CONFIGURED"))) {
        log.warning("SMTP not configured — email not sent");
        return py::bool_(false);
    }
    try {
        // build_message runs inside the try as well, so the ValueError for a line break in a
        // header also ends as a logged warning and false.
        deliver(a, build_message(a));
    } catch (...) {
        core::rethrow_unless_ordinary();
        log.warning("Erro ao enviar email: %s", core::current_exception());
        return py::bool_(false);
    }
    // The text is fixed and leaves the recipient's address out of this log line.
    log.info("Email enviado para destinatário");
    return py::bool_(true);
}

const core::FunctionSpec enviar_email_spec{
    "_enviar_email",
    {{"destinatario", Check::Str},
     {"assunto", Check::Str},
     {"corpo_html", Check::Str},
     {"corpo_texto", Check::OptStr, nullptr, "None"}},
    "bool",
    "Send email via SMTP.\n\n"
    "The connection is upgraded with STARTTLS (the server's certificate and host\n"
    "name are verified) before the login.\n\n"
    "Returns:\n"
    "    True if sent successfully, False otherwise"};

// ---- templates ----------------------------------------------------------------------

struct Label {
    // Written in lower case, because find_label is handed a value that has already been lowered.
    const char* key;
    const char* confirmation;
    // What this column holds depends on the table: display text in kTypeLabels, a CSS colour in
    // kPriorityLabels.
    const char* notification;
};

// The keys match the values of TicketType in storage.cpp. A type without a row still works: a
// custom type garantia is shown as Garantia, without an emoji. The labels go into the HTML
// unescaped, so a new one must hold no markup characters.
constexpr Label kTypeLabels[] = {
    {"duvida", "Dúvida", "❓ Dúvida"},
    {"feedback", "Feedback", "💬 Feedback"},
    {"reclamacao", "Reclamação", "📢 Reclamação"},
    {"sugestao", "Sugestão", "💡 Sugestão"},
    {"elogio", "Elogio", "⭐ Elogio"},
    {"problema", "Problema", "⚠️ Problema"},
    {"outro", "Outro", "📋 Outro"},
};

// Priority: the confirmation's label and the notification's badge colour.
constexpr Label kPriorityLabels[] = {
    {"baixa", "🟢 Baixa", "#28a745"},
    {"normal", "🟡 Normal", "#ffc107"},
    {"alta", "🟠 Alta", "#fd7e14"},
    {"urgente", "🔴 Urgente", "#dc3545"},
};

// Takes the table by reference so that its length N is known at compile time. The result points
// into a static table and stays valid, or is nullptr if no key equals the value.
template <size_t N>
const Label* find_label(const Label (&table)[N], const py::object& lowered) {
    for (const Label& label : table)
        if (lowered.equal(py::str(label.key))) return &label;
    return nullptr;
}

// The text of a value: a str subclass (an enum member) by its characters.
py::str as_text(const py::handle& value) {
    if (PyUnicode_Check(value.ptr())) {
        // Yields a plain str with the same characters. Calling str() on an enum member with a str
        // base could give TicketType.DUVIDA instead of duvida, depending on the enum class.
        PyObject* text = PyUnicode_FromObject(value.ptr());
        if (text == nullptr) throw py::error_already_set();
        // PyUnicode_FromObject returns a new reference, so it is taken over here without counting
        // it again.
        return py::reinterpret_steal<py::str>(text);
    }
    return py::str(value);
}

// html.escape also replaces both kinds of quotes by default, so the result fits a quoted
// attribute, such as the mailto link, as well as running text.
py::str escaped(const py::handle& value) {
    return core::import_attr("html", "escape")(as_text(value));
}

py::str type_label(const py::object& ticket, bool confirmation) {
    py::object tipo = ticket.attr("tipo");
    const Label* label = find_label(kTypeLabels, tipo.attr("lower")());
    // The case is changed first and the result escaped afterwards. The other way round, title()
    // would also capitalise letters inside the entities and change what they stand for.
    if (label == nullptr) return escaped(tipo.attr("title")());
    return py::str(confirmation ? label->confirmation : label->notification);
}

// Only the given value is escaped. The fallback goes in as it is and must therefore be a constant
// without markup characters.
py::str or_text(const py::object& value, const char* fallback) {
    return core::is_empty(value) ? py::str(fallback) : escaped(value);
}

py::str creation_date(const py::object& ticket) {
    // Prints the ticket's own clock time, day first and with 24 hours, and converts no time zone.
    return escaped(ticket.attr("data_criacao").attr("strftime")("%d/%m/%Y às %H:%M"));
}

// The settings the mail is rendered with: the caller's mapping when given
// (even empty), else the desk-wide one as it stands now.
struct Branding {
    // Ready to insert: color has been checked as a hex colour, name and sla are already escaped.
    // Escaping them again would show the entities as text in the mail.
    py::str color, name, sla;
};

// Accepts # with three or six hex digits: #fff and #4A90D9 pass, #ffff and red do not. A str
// subclass is refused too, since its text could depend on its own methods.
bool is_css_hex_colour(const py::object& value) {
    if (!core::is_exact_str(value)) return false;
    py::object match = core::import_attr("re", "fullmatch")("#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})", value);
    return !match.is_none();
}

Branding branding(const core::Args& a) {
    // An empty mapping is not None, so it is used and every setting then comes from the defaults.
    // The desk-wide mapping is only looked at when no mapping was given.
    py::object cfg = a.is_none("email_config") ? a.late("_email_config") : a["email_config"];
    py::object color = cfg.attr("get")("brand_color", kDefaultBrandColor);
    // Only a hex colour reaches a style attribute; anything else could end it.
    return Branding{is_css_hex_colour(color) ? py::str(color) : py::str(kDefaultBrandColor),
                    escaped(cfg.attr("get")("brand_name", kDefaultBrandName)),
                    escaped(cfg.attr("get")("sla_message", kDefaultSlaMessage))};
}

// Read by str.format_map: each name in braces must be a key set in gerar_email_confirmacao, or
// rendering raises KeyError. A literal brace would have to be doubled, which the inline styles
// avoid by having none.
constexpr const char* kConfirmation =
    "\n"
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "    <meta charset=\"UTF-8\">\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "</head>\n"
    "<body style=\"font-family: 'Segoe UI', Arial, sans-serif; max-width: 600px; margin: 0 auto; "
    "background-color: #f5f5f5; padding: 20px;\">\n"
    "    <div style=\"background-color: {color}; color: white; padding: 30px; text-align: center; "
    "border-radius: 10px 10px 0 0;\">\n"
    "        <h1 style=\"margin: 0; font-size: 24px;\">{brand}</h1>\n"
    "        <p style=\"margin: 10px 0 0 0; opacity: 0.9;\">Ticket Registrado com Sucesso</p>\n"
    "    </div>\n"
    "    <div style=\"background-color: white; padding: 30px; border-radius: 0 0 10px 10px; box-shadow: 0 "
    "2px 10px rgba(0,0,0,0.1);\">\n"
    "        <p style=\"font-size: 16px; color: #333;\">Olá <strong>{nome}</strong>,</p>\n"
    "        <p style=\"color: #666;\">Recebemos sua solicitação e ela foi registrada com sucesso!</p>\n"
    "        <div style=\"background-color: #f8f9fa; padding: 20px; border-radius: 8px; margin: 25px 0; "
    "border-left: 4px solid {color};\">\n"
    "            <table style=\"width: 100%; border-collapse: collapse;\">\n"
    "                <tr>\n"
    "                    <td style=\"padding: 8px 0; color: #666;\">📋 Protocolo:</td>\n"
    "                    <td style=\"padding: 8px 0; font-weight: bold; color: {color};\">{protocolo}</td>\n"
    "                </tr>\n"
    "                <tr>\n"
    "                    <td style=\"padding: 8px 0; color: #666;\">📌 Tipo:</td>\n"
    "                    <td style=\"padding: 8px 0;\">{tipo}</td>\n"
    "                </tr>\n"
    "                <tr>\n"
    "                    <td style=\"padding: 8px 0; color: #666;\">⚡ Prioridade:</td>\n"
    "                    <td style=\"padding: 8px 0;\">{prioridade}</td>\n"
    "                </tr>\n"
    "                <tr>\n"
    "                    <td style=\"padding: 8px 0; color: #666;\">📅 Data:</td>\n"
    "                    <td style=\"padding: 8px 0;\">{data}</td>\n"
    "                </tr>\n"
    "            </table>\n"
    "        </div>\n"
    "        <div style=\"background-color: #fff; padding: 15px; border: 1px solid #e0e0e0; border-radius: "
    "8px; margin: 20px 0;\">\n"
    "            <p style=\"color: #666; margin: 0 0 10px 0; font-weight: bold;\">📝 Descrição:</p>\n"
    "            <p style=\"color: #333; margin: 0; line-height: 1.6;\">{descricao}</p>\n"
    "        </div>\n"
    "        <p style=\"color: #666; font-size: 14px;\">{sla}</p>\n"
    "        <p style=\"color: #888; font-size: 13px; margin-top: 25px;\">💡 Guarde o protocolo "
    "<strong>{protocolo}</strong> para acompanhamento.</p>\n"
    "        <hr style=\"border: none; border-top: 1px solid #eee; margin: 25px 0;\">\n"
    "        <p style=\"color: #999; font-size: 12px; text-align: center; margin: 0;\">Este email foi "
    "enviado "
    "automaticamente. Por favor, não responda.</p>\n"
    "    </div>\n"
    "</body>\n"
    "</html>\n";

// The team sees the description with pre-wrap, so the line breaks the customer typed survive; in
// the confirmation they collapse into spaces. The address appears twice, inside the link's
// attribute and as its text, which is why its quotes must be escaped too.
constexpr const char* kNotification =
    "\n"
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "    <meta charset=\"UTF-8\">\n"
    "</head>\n"
    "<body style=\"font-family: Arial, sans-serif; max-width: 600px; margin: 0 auto;\">\n"
    "    <div style=\"background-color: {color}; color: white; padding: 20px; text-align: center;\">\n"
    "        <h2 style=\"margin: 0;\">🎫 Novo Ticket - {brand}</h2>\n"
    "    </div>\n"
    "    <div style=\"padding: 20px; background-color: #f9f9f9;\">\n"
    "        <div style=\"background-color: white; padding: 20px; border-radius: 8px; margin-bottom: "
    "15px;\">\n"
    "            <h3 style=\"margin: 0 0 15px 0; color: #333;\">{tipo} <span style=\"background-color: "
    "{badge}; color: white; padding: 3px 10px; border-radius: 4px; font-size: 12px; margin-left: "
    "10px;\">{prioridade}</span></h3>\n"
    "            <table style=\"width: 100%;\">\n"
    "                <tr>\n"
    "                    <td style=\"padding: 5px 0; color: #666; width: 120px;\">Protocolo:</td>\n"
    "                    <td style=\"padding: 5px 0; font-weight: bold;\">{protocolo}</td>\n"
    "                </tr>\n"
    "                <tr>\n"
    "                    <td style=\"padding: 5px 0; color: #666;\">Nome:</td>\n"
    "                    <td style=\"padding: 5px 0;\">{nome}</td>\n"
    "                </tr>\n"
    "                <tr>\n"
    "                    <td style=\"padding: 5px 0; color: #666;\">Email:</td>\n"
    "                    <td style=\"padding: 5px 0;\"><a href=\"mailto:{email}\">{email}</a></td>\n"
    "                </tr>\n"
    "                <tr>\n"
    "                    <td style=\"padding: 5px 0; color: #666;\">Telefone:</td>\n"
    "                    <td style=\"padding: 5px 0;\">{telefone}</td>\n"
    "                </tr>\n"
    "                <tr>\n"
    "                    <td style=\"padding: 5px 0; color: #666;\">Data:</td>\n"
    "                    <td style=\"padding: 5px 0;\">{data}</td>\n"
    "                </tr>\n"
    "            </table>\n"
    "        </div>\n"
    "        <div style=\"background-color: white; padding: 20px; border-radius: 8px;\">\n"
    "            <h4 style=\"margin: 0 0 10px 0; color: #666;\">📝 Descrição:</h4>\n"
    "            <p style=\"margin: 0; color: #333; line-height: 1.6; white-space: "
    "pre-wrap;\">{descricao}</p>\n"
    "        </div>\n"
    "    </div>\n"
    "</body>\n"
    "</html>\n";

// str.format_map over already escaped values: the values are inserted once
// and never read as template text themselves.
py::str render(const char* layout, const py::dict& values) {
    // A key that the layout does not use is ignored, while a missing one raises KeyError.
    return py::str(layout).attr("format_map")(values);
}

// Builds the customer's mail: gathers labels, ticket texts and branding into one mapping whose
// values are all ready for HTML, then fills the layout in a single pass. Nothing is sent from
// here.
py::object gerar_email_confirmacao(core::Args& a) {
    py::object ticket = a["ticket"];
    py::str tipo = type_label(ticket, true);
    py::object prioridade = ticket.attr("prioridade");
    const Label* priority = find_label(kPriorityLabels, prioridade.attr("lower")());
    // A known priority gets its label with the coloured dot; any other is shown title-cased and
    // escaped.
    py::str prioridade_display =
        priority ? py::str(priority->confirmation) : escaped(prioridade.attr("title")());
    py::object nome = ticket.attr("nome_usuario");
    Branding b = branding(a);
    py::dict v;
    v["color"] = b.color;
    v["brand"] = b.name;
    v["nome"] = or_text(nome, "Cliente");
    v["protocolo"] = escaped(ticket.attr("protocolo"));
    v["tipo"] = tipo;
    v["prioridade"] = prioridade_display;
    v["data"] = creation_date(ticket);
    v["descricao"] = escaped(ticket.attr("descricao"));
    v["sla"] = b.sla;
    return render(kConfirmation, v);
}

// Builds the support team's mail in the same way, but with the contact details the customer's mail
// leaves out and with the emoji labels for the type.
py::object gerar_email_equipe(core::Args& a) {
    py::object ticket = a["ticket"];
    py::str tipo = type_label(ticket, false);
    py::object prioridade = ticket.attr("prioridade");
    const Label* priority = find_label(kPriorityLabels, prioridade.attr("lower")());
    Branding b = branding(a);
    py::dict v;
    v["color"] = b.color;
    v["brand"] = b.name;
    v["tipo"] = tipo;
    // For priorities this column holds the badge colour: alta gives #fd7e14, an unknown priority
    // the grey fallback.
    v["badge"] = py::str(priority ? priority->notification : kOtherPriorityColor);
    // Uses the raw value in capitals and not a table label, so alta reads ALTA and a priority
    // without a row is still named.
    v["prioridade"] = escaped(prioridade.attr("upper")());
    v["protocolo"] = escaped(ticket.attr("protocolo"));
    v["nome"] = or_text(ticket.attr("nome_usuario"), kNotGiven);
    // Has no fallback text, unlike name and phone: the address is a required field of a ticket.
    v["email"] = escaped(ticket.attr("email_usuario"));
    v["telefone"] = or_text(ticket.attr("telefone_usuario"), kNotGiven);
    v["data"] = creation_date(ticket);
    v["descricao"] = escaped(ticket.attr("descricao"));
    return render(kNotification, v);
}

// Must stay above the two specs that use it. Objects in one source file are initialised in the
// order they are defined, so further down it would still be unbuilt when they read it.
const std::vector<core::Param> kTemplateParams = {
    {"ticket", Check::Any, "Ticket"},
    {"email_config", Check::OptDict, "Optional[Dict[str, Any]]", "None"},
};

const core::FunctionSpec gerar_email_confirmacao_spec{
    "_gerar_email_confirmacao", kTemplateParams, "str",
    "Generate HTML email template for ticket confirmation.\n\n"
    "Every inserted value is HTML-escaped; a brand colour that is not a CSS hex\n"
    "colour (#rgb or #rrggbb) falls back to the default."};

const core::FunctionSpec gerar_email_equipe_spec{
    "_gerar_email_equipe", kTemplateParams, "str",
    "Generate HTML email template for team notification.\n\n"
    "Every inserted value is HTML-escaped; a brand colour that is not a CSS hex\n"
    "colour (#rgb or #rrggbb) falls back to the default."};

// ---- settings read at load ----------------------------------------------------------

void define_settings(core::Module& m) {
    core::Logger log(m.logger());
    m.constant("SMTP_HOST", core::env::get_or("SMTP_HOST", kDefaultHost));
    // Converted while the module loads, so a value that is not a whole number makes the import
    // fail and not just a later send.
    m.constant("SMTP_PORT", py::int_(core::env::get_or("SMTP_PORT", "587")));
    py::str user = core::env::get_or("SMTP_USER", "");
    py::str password = core::env::get_or("SMTP_PASSWORD", "");
    m.constant("SMTP_USER", user);
    m.constant("SMTP_PASSWORD", password);
    m.constant("SMTP_FROM", core::env::get_or("SMTP_FROM", kDefaultFrom));
    py::str destination = core::env::get_or("FEEDBACK_EMAIL_DESTINO", "");
    m.constant("FEEDBACK_EMAIL_DESTINO", destination);
    m.constant("SMTP_TIMEOUT", py::int_(kTimeoutSeconds));
    // Both user and password are needed. The answer is fixed at load: changing the environment
    // afterwards does not switch mail on or off.
    const bool configured = py::len(user) > 0 && py::len(password) > 0;
    m.constant("SMTP_CONFIGURED", py::bool_(configured));
    // At most one of the two warnings appears. The missing destination is only mentioned once mail
    // could be sent at all.
    if (!configured)
        log.warning(
            "SMTP not configured (SMTP_USER/SMTP_PASSWORD missing). Feedback emails will be disabled. Set "
            "env vars to enable.");
    else if (py::len(destination) == 0)
        log.warning("FEEDBACK_EMAIL_DESTINO not set. Feedback emails will have no default destination.");
}

void define(core::Module& m) {
    m.py().doc() = "Feedback e-mail: SMTP settings, address validation, sending and HTML templates.";
    // Modules are bound as attributes because deliver fetches them by name when it runs, as it
    // does with the settings.
    m.constant("smtplib", core::import("smtplib"));
    m.constant("ssl", core::import("ssl"));
    m.import_from("email.mime.multipart", "MIMEMultipart");
    m.import_from("email.mime.text", "MIMEText");
    m.import_from("zorvane.agents.feedback.storage", "Ticket");
    // Binds the very dict the store holds. This keeps working after a reconfiguration only because
    // configure_feedback_storage writes into that dict and does not replace it.
    m.import_from("zorvane.agents.feedback.storage", "_email_config");
    define_settings(m);
    m.function(validar_email_spec, validar_email);
    m.function(enviar_email_spec, enviar_email);
    m.function(gerar_email_confirmacao_spec, gerar_email_confirmacao);
    m.function(gerar_email_equipe_spec, gerar_email_equipe);
}

}  // namespace
}  // namespace zorvane::agents::feedback::email

ZORVANE_MODULE(email, zorvane::agents::feedback::email::define)
