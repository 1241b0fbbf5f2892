// What the source files of zorvane.agents.feedback.storage share: the steps
// each defines on the module, in the module's order, the record class as the
// module made it, and the store helpers that the ticket file reuses.
#pragma once

#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/core.hpp"

namespace zorvane::agents::feedback::storage {
namespace core = zorvane::core;

inline constexpr const char* kDefaultTenantKey = "_default";

// The ticket fields, in declaration order (the order of a ticket object in
// the file and of the record's __init__).
inline constexpr const char* kTicketKeys[] = {
    "protocolo",        "tipo",       "descricao", "email_usuario", "nome_usuario",
    "telefone_usuario", "prioridade", "status",    "categoria",     "data_criacao",
    "data_atualizacao", "resposta",   "atendente", "historico",
};
inline constexpr size_t kTicketFieldCount = std::size(kTicketKeys);

// The record class as the module made it. While the module's `Ticket` is
// still that class, unchanged wherever a call would notice (its own
// __init__, object's allocation and attribute setting, no field behind a
// data descriptor), a ticket read from the file is built by setting its
// fields in __init__'s order: exactly what the keyword call does, without
// the call. Every function that reads the file keeps its own copy.
struct TicketClass {
    core::DirectRecord record;

    TicketClass() = default;
    explicit TicketClass(py::object made);
    // Whether `current` (the module's `Ticket` now) may be built directly.
    bool builds_directly(const py::handle& current) const { return record.builds(current); }
    // A new ticket from its fields' values, in declaration order.
    py::object build(py::object (&values)[kTicketFieldCount]) const;
    // The fields' names, interned.
    const std::vector<py::str>& names() const { return record.names(); }
    auto python_objects() { return record.python_objects(); }
};

using core::steal;

// The module's names, in order: the ticket vocabulary and record, the
// store's state and operations, the ticket file. The file loader is made
// before the store's operations, so the lookups can tell whether the module
// still holds it; define_file publishes it in its place.
TicketClass define_tickets(core::Module& m);
py::object make_loader(core::Module& m, const TicketClass& ticket);
void define_store(core::Module& m, const TicketClass& ticket, const py::object& loader);
void define_file(core::Module& m, const TicketClass& ticket, const py::object& loader);

using core::late;

// Python's truth test (None, "", [] and {} are false).
inline bool truthy(const py::handle& value) {
    return !core::is_empty(value);
}

// The storage path, resolved now if it has not been yet.
py::object storage_path(const py::dict& g);

// The live bucket of a tenant (None, "" and "_default" give the default
// bucket); a named tenant's bucket is created on first use when `create`.
// Without `create` an unseen tenant gives None.
py::object bucket_for(const py::dict& g, const py::object& tenant, bool create = true);

// True when no bucket holds a ticket: the store has not taken in its file.
bool store_is_empty(const py::dict& g);

// What the module's own file loader does (a lookup that finds it in place
// runs this instead of calling it).
void load_tickets(const py::dict& g, const TicketClass& ticket);

// Makes memory hold the tickets of the file at the current path before that
// path is first written: the file's tickets are merged under memory's (a
// ticket in memory wins over the file's ticket with the same key). Content
// that was read and cannot be taken in is moved aside. Returns the error a
// save must raise when the file must not be overwritten (it could not be
// read, or its content could be neither taken in nor moved aside), else None.
py::object take_in_file_before_write(const py::dict& g, const TicketClass& ticket);

// What a read took from the file, in file order; kept when the read stopped
// part-way, so the tickets converted before the failure are not dropped.
struct FileTickets {
    bool layout_known = false;
    bool per_tenant = false;
    std::vector<std::pair<py::object, py::dict>> buckets;  // tenant key -> protocol key -> Ticket
};

// The ticket file's text read natively, as the interpreter's reader takes it
// (UTF-8 text, json.loads, one ticket per object), each ticket built
// directly (ticket_reader.cpp). Only the common case is taken: on anything
// else (any error, a ticket member missing or unknown, a key met twice, a
// class that must be called) the answer is nullopt, and the interpreter's
// reader runs over the same bytes, so errors and partial reads stay its own.
std::optional<FileTickets> read_natively(std::string_view text, const TicketClass& ticket);

// A date-time text of the file as a datetime (ValueError/TypeError for any
// other form).
py::object parse_iso(const py::object& value);

// Loads the datetime C API into the table of the reader's source file.
void import_datetime_api();

}  // namespace zorvane::agents::feedback::storage
