// What the source files of zorvane.agents.feedback.storage share: the steps
// each defines on the module, in the module's order, and the store helpers
// that the ticket file reuses.
#pragma once

#include "core/core.hpp"

namespace zorvane::agents::feedback::storage {
namespace core = zorvane::core;

inline constexpr const char* kDefaultTenantKey = "_default";

// The module's names, in order: the ticket vocabulary and record, the
// store's state and operations, the ticket file.
void define_tickets(core::Module& m);
void define_store(core::Module& m);
void define_file(core::Module& m);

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

// Makes memory hold the tickets of the file at the current path before that
// path is first written: the file's tickets are merged under memory's (a
// ticket in memory wins over the file's ticket with the same key). A file
// that cannot be read is moved aside. Returns false when the file could be
// neither read nor moved aside, so it must not be overwritten.
bool take_in_file_before_write(const py::dict& g);

}  // namespace zorvane::agents::feedback::storage
