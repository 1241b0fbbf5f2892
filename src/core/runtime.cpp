// Registers this module's copies of the core's Python types. Each extension
// module carries its own (module-local) types, so no C++ type crosses a
// shared-object boundary; the module keeps them alive in __zorvane_core__.
#include <pybind11/pybind11.h>

#include "core/coro.hpp"
#include "core/function.hpp"

namespace zorvane::core {

void register_runtime_types(py::module_& m) {
    py::list keep;
    register_coroutine_type(m, keep);
    register_function_type(m, keep);
    m.attr("__zorvane_core__") = py::tuple(keep);
}

}  // namespace zorvane::core
