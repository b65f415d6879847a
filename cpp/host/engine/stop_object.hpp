// korvex._engine.Stop: a flag that asks a search to end early. set() from
// any thread (it takes the interpreter lock like any call); the search reads
// the flag between simulations with the lock released, so it stops within
// one simulation of the flag being set. A flag once set stays set: one Stop
// for one question, as a player asked on a thread of its own is asked once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace korvex::host {

// Readies the type and adds it to module as "Stop". False with an exception
// set on failure.
bool add_stop_type(PyObject* module);

// The flag of `object`, a Stop, or nullptr for None; false with TypeError set
// for anything else. The flag lives as long as the object.
bool stop_flag(PyObject* object, const std::atomic<bool>*& flag);

}  // namespace korvex::host
