// korvex._batched: the batched self-play run (search/batched/run.hpp) as a
// Python type, and the batched move search of match players
// (search/batched/move_search.hpp): `MoveSearch(settings, threads, *,
// fpu_reduction)` with settings (dim, rep, sims_per_move, c_base, c_init) and
// fpu_reduction None (an unvisited child is worth 0) or the first-play
// urgency's reduction; begin(histories) gives
// it its positions as the tiles played from a fresh board, and it is played
// in the same rounds of positions and answers, under the same rules, until
// done() and tiles() (and roots(), what each search found at its root).
//
// `SelfPlay(settings, ids, threads, cache, seed, *, search, gumbel, levers,
// search_values)` holds one run; search is "puct" or "gumbel", gumbel
// (gumbel_actions, c_visit, c_scale), levers (playout_cap, fast_sims,
// forced_playouts, fpu_reduction or None), the run's SearchLevers, and
// search_values a bool: whether the records carry each move's search value. Every call that plays
// (positions, answer, done) releases the interpreter lock while the native threads play; the run is
// then marked busy, and a call from another Python thread meanwhile fails instead of racing it.
// Positions are handed out as `Positions` objects exporting the native batch through the buffer
// protocol (no copy); a batch a reader holds is never written again. Answers are read through the
// buffer protocol and copied once, under the lock, before anything is played: a bad answer changes
// nothing.
//
// C++ failures become Python exceptions at the package's one boundary
// (host/common/boundary.hpp): the checks of arguments and answers here raise
// ValueError, so an EngineError from the run is a broken invariant and a
// RuntimeError, as RuntimeFailure is.

#include "host/batched/driver.hpp"

namespace korvex::batched::python {
namespace {

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "korvex._batched",
    "Batched native self-play.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvex::batched::python

PyMODINIT_FUNC PyInit__batched() {
  using namespace korvex::batched::python;
  using korvex::py::Ref;
  Ref module(PyModule_Create(&g_module));
  if (!module) return nullptr;
  Ref positions(PyType_FromSpec(&g_positions_spec));
  Ref run(PyType_FromSpec(&g_run_spec));
  Ref search(PyType_FromSpec(&g_search_spec));
  if (!positions || !run || !search ||
      PyModule_AddObjectRef(module.get(), "SelfPlay", run.get()) < 0 ||
      PyModule_AddObjectRef(module.get(), "MoveSearch", search.get()) < 0 ||
      PyModule_AddObjectRef(module.get(), "Positions", positions.get()) < 0) {
    return nullptr;
  }
  // Kept for the life of the process whatever happens to the module's
  // attribute (m_size -1: one initialisation per process).
  Py_XSETREF(g_positions_type, reinterpret_cast<PyTypeObject*>(positions.release()));
  return module.release();
}
