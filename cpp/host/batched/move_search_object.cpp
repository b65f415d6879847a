// korvex._batched.MoveSearch: the batched move search of match players
// (search/batched/move_search.hpp).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/batched/driver.hpp"
#include "search/config.hpp"

namespace korvex::batched::python {
namespace {

using SearchObject = DriverObject<MoveSearch>;

// (dim, rep, sims_per_move, c_base, c_init), read; search_init checks them
// with the first-play urgency.
Config read_search_settings(PyObject* settings) {
  if (!PyTuple_Check(settings) || PyTuple_GET_SIZE(settings) != 5) {
    raise(PyExc_TypeError, "settings must be a tuple (dim, rep, sims_per_move, c_base, c_init)");
  }
  static const char* const names[3] = {"dim", "rep", "sims_per_move"};
  for (int i = 0; i < 3; ++i) {
    if (!PyLong_Check(PyTuple_GET_ITEM(settings, i))) {
      raise(PyExc_TypeError, std::string(names[i]) + " must be an int");
    }
  }
  Config config;
  config.dim = read_u32(PyTuple_GET_ITEM(settings, 0), "dim");
  config.rep = read_u32(PyTuple_GET_ITEM(settings, 1), "rep");
  config.sims_per_move = read_u32(PyTuple_GET_ITEM(settings, 2), "sims_per_move");
  config.c_base = read_f32(PyTuple_GET_ITEM(settings, 3), "c_base");
  config.c_init = read_f32(PyTuple_GET_ITEM(settings, 4), "c_init");
  return config;
}

int search_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> int {
        static const char* keywords[] = {"settings", "threads", "fpu_reduction", nullptr};
        PyObject* settings = nullptr;
        PyObject* threads = nullptr;
        PyObject* fpu = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O", const_cast<char**>(keywords),
                                         &settings, &threads, &fpu)) {
          return -1;
        }
        SearchObject* object = as_object<MoveSearch>(self);
        if (object->driver != nullptr) {
          raise(PyExc_RuntimeError, "MoveSearch is initialised already");
        }
        const Config config = read_search_settings(settings);
        std::optional<float> fpu_reduction;
        if (fpu != Py_None) fpu_reduction = read_f32(fpu, "fpu_reduction");
        if (std::string why = MoveSearch::check_config(config, fpu_reduction); !why.empty()) {
          raise(PyExc_ValueError, why);
        }
        const auto count =
            threads == nullptr ? 1u : static_cast<unsigned>(read_count(threads, "threads", 1, 256));
        object->driver = new MoveSearch(config, count, fpu_reduction);
        return 0;
      },
      -1);
}

void search_dealloc(PyObject* self) {
  delete std::exchange(as_object<MoveSearch>(self)->driver, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The position after tiles (a sequence of ints) on a fresh board of side
// dim; ValueError naming the position and the move for a tile that is not legal.
Game replayed(PyObject* tiles, std::uint32_t dim, Py_ssize_t index) {
  Ref sequence = check(PySequence_Fast(tiles, "each history must be a sequence of tiles"));
  Game game = Game::reset(dim);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), j);
    const std::string where =
        "position " + std::to_string(index) + ", move " + std::to_string(j) + ": ";
    if (PyBool_Check(item) || !PyLong_Check(item)) {
      raise(PyExc_TypeError, where + "a tile must be an int, got " + Py_TYPE(item)->tp_name);
    }
    int overflow = 0;
    const long long tile = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (tile == -1 && PyErr_Occurred()) throw PythonRaised{};
    const bool fits = !overflow && tile >= 0 && tile < (1LL << 32);
    const auto failure = fits ? game.apply(static_cast<std::uint32_t>(tile))
                              : std::optional<std::string>("Invalid move - Player " +
                                                           std::to_string(game.current_player));
    if (failure) raise(PyExc_ValueError, where + *failure);
  }
  return game;
}

PyObject* search_begin(PyObject* self, PyObject* histories) {
  return guarded([&]() -> PyObject* {
    MoveSearch& search = usable<MoveSearch>(self);
    Ref sequence = check(PySequence_Fast(histories, "histories must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    std::vector<Game> games;
    games.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      games.push_back(
          replayed(PySequence_Fast_GET_ITEM(sequence.get(), i), search.config().dim, i));
    }
    try {
      search.begin(games);
    } catch (const RuntimeFailure& refused) {
      raise(PyExc_ValueError, refused.what());
    }
    as_object<MoveSearch>(self)->handed_out = false;
    Py_RETURN_NONE;
  });
}

PyObject* search_positions(PyObject* self, PyObject*) {
  return driver_positions<MoveSearch>(self);
}

PyObject* search_answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return driver_answer<MoveSearch>(self, args, nargs);
}

PyObject* search_done(PyObject* self, PyObject*) {
  return driver_done<MoveSearch>(self);
}

PyObject* search_tiles(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    MoveSearch& search = usable<MoveSearch>(self);
    if (!search.done()) raise(PyExc_RuntimeError, "the searches are not over: answer them first");
    const std::vector<std::uint32_t> tiles = search.tiles();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(tiles.size())));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      check(PyLong_FromUnsignedLong(tiles[i])).release());
    }
    return list.release();
  });
}

// [(visits, value)] per position: visits the root's [(tile, count)] in tile
// order, value the four seats' mean values, or None for a position with one
// legal tile.
PyObject* search_roots(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    MoveSearch& search = usable<MoveSearch>(self);
    if (!search.done()) raise(PyExc_RuntimeError, "the searches are not over: answer them first");
    const std::vector<RootVisits> roots = search.roots();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(roots.size())));
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const RootVisits& root = roots[i];
      Ref visits = check(PyList_New(static_cast<Py_ssize_t>(root.tiles.size())));
      for (std::size_t j = 0; j < root.tiles.size(); ++j) {
        PyList_SET_ITEM(visits.get(), static_cast<Py_ssize_t>(j),
                        check(Py_BuildValue("(kk)", static_cast<unsigned long>(root.tiles[j]),
                                            static_cast<unsigned long>(root.visits[j])))
                            .release());
      }
      Ref value = root.searched
                      ? check(Py_BuildValue("(dddd)", double{root.value[0]}, double{root.value[1]},
                                            double{root.value[2]}, double{root.value[3]}))
                      : Ref::borrow(Py_None);
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      check(PyTuple_Pack(2, visits.get(), value.get())).release());
    }
    return list.release();
  });
}

PyObject* search_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    MoveSearch& search = usable<MoveSearch>(self);
    Ref dict = check(PyDict_New());
    if (!set_count(dict.get(), "simulations", search.simulations()) ||
        !set_count(dict.get(), "network_rows", search.network_rows())) {
      throw PythonRaised{};
    }
    return dict.release();
  });
}

PyMethodDef g_search_methods[] = {
    {"begin", method(&search_begin), METH_O,
     "begin(histories): a fresh search for each position, given as the tiles played from a "
     "fresh board."},
    {"positions", method(&search_positions), METH_NOARGS,
     "The positions of the searches waiting for the network, one row each."},
    {"answer", method(&search_answer), METH_FASTCALL,
     "answer(policy_logits, value_logits): the network's answer for the last positions()."},
    {"done", method(&search_done), METH_NOARGS, "Whether every search has its tile."},
    {"tiles", method(&search_tiles), METH_NOARGS, "The chosen tile of each position, in order."},
    {"roots", method(&search_roots), METH_NOARGS,
     "[(visits, value)] of each position, in order: visits the root's (tile, simulations) pairs "
     "in tile order, value the mean of the simulations' values by seat (absolute), or None for "
     "a position with one legal tile (that tile, 0 simulations)."},
    {"stats", method(&search_stats), METH_NOARGS, "simulations and network_rows so far."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_search_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&search_dealloc)},
    {Py_tp_init, reinterpret_cast<void*>(&search_init)},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_methods, g_search_methods},
    {Py_tp_doc, const_cast<char*>("MoveSearch(settings, threads=1)\n--\n\n"
                                  "One searched move for each of many positions, their leaves "
                                  "evaluated in batches; settings (dim, rep, sims_per_move, "
                                  "c_base, c_init).")},
    {0, nullptr},
};

}  // namespace

PyType_Spec g_search_spec = {
    "korvex._batched.MoveSearch", sizeof(SearchObject), 0, Py_TPFLAGS_DEFAULT, g_search_slots,
};

}  // namespace korvex::batched::python
