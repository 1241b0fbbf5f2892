// Optional tracing integrations of agent runs.
#include "core/core.hpp"

namespace zorvane::utils::tracing {
void define(core::Module& m) { m.logger(); }
}  // namespace zorvane::utils::tracing

ZORVANE_MODULE(tracing, zorvane::utils::tracing::define)
