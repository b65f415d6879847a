// korvex._batched.SelfPlay: one batched self-play run (search/batched/run.hpp).
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/batched/driver.hpp"
#include "search/config.hpp"

namespace korvex::batched::python {
namespace {

using RunObject = DriverObject<SelfPlayRun>;

Config read_settings(PyObject* settings) {
  static const char* const names[8] = {
      "dim",    "rep",    "sims_per_move",   "sample_moves",
      "c_base", "c_init", "dirichlet_alpha", "exploration_fraction",
  };
  if (!PyTuple_Check(settings) || PyTuple_GET_SIZE(settings) != 8) {
    raise(PyExc_TypeError, "settings must be a tuple of the eight search settings");
  }
  auto item = [&](int i) { return PyTuple_GET_ITEM(settings, i); };
  for (int i = 0; i < 4; ++i) {
    if (!PyLong_Check(item(i))) raise(PyExc_TypeError, std::string(names[i]) + " must be an int");
  }
  Config config;
  config.dim = read_u32(item(0), names[0]);
  config.rep = read_u32(item(1), names[1]);
  config.sims_per_move = read_u32(item(2), names[2]);
  config.sample_moves = read_u32(item(3), names[3]);
  config.c_base = read_f32(item(4), names[4]);
  config.c_init = read_f32(item(5), names[5]);
  config.dirichlet_alpha = read_f32(item(6), names[6]);
  config.exploration_fraction = read_f32(item(7), names[7]);
  if (std::string why = SelfPlayRun::check_config(config); !why.empty()) {
    raise(PyExc_ValueError, why);
  }
  return config;
}

std::vector<std::int64_t> read_ids(PyObject* ids) {
  Ref sequence = check(PySequence_Fast(ids, "game ids must be a sequence of ints"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    if (!PyLong_Check(item)) {
      raise(PyExc_TypeError, std::string("game ids must be ints, got ") + Py_TYPE(item)->tp_name);
    }
    const long long id = PyLong_AsLongLong(item);
    if (id == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      raise(PyExc_ValueError, "game ids must fit in 64 signed bits");
    }
    out.push_back(id);
  }
  return out;
}

RootSearch read_search(PyObject* search) {
  if (!PyUnicode_Check(search)) raise(PyExc_TypeError, "search must be a str");
  const char* name = PyUnicode_AsUTF8(search);
  if (name == nullptr) throw PythonRaised{};
  if (std::strcmp(name, "puct") == 0) return RootSearch::Puct;
  if (std::strcmp(name, "gumbel") == 0) return RootSearch::Gumbel;
  raise(PyExc_ValueError, std::string("search must be 'puct' or 'gumbel', got '") + name + "'");
}

// (gumbel_actions, c_visit, c_scale), checked.
GumbelSettings read_gumbel(PyObject* gumbel) {
  if (!PyTuple_Check(gumbel) || PyTuple_GET_SIZE(gumbel) != 3) {
    raise(PyExc_TypeError, "gumbel must be a tuple (gumbel_actions, c_visit, c_scale)");
  }
  GumbelSettings settings;
  settings.actions = static_cast<std::uint32_t>(
      read_count(PyTuple_GET_ITEM(gumbel, 0), "gumbel_actions", 0, 4294967295ULL));
  settings.c_visit = read_f32(PyTuple_GET_ITEM(gumbel, 1), "c_visit");
  settings.c_scale = read_f32(PyTuple_GET_ITEM(gumbel, 2), "c_scale");
  if (std::string why = check_gumbel(settings); !why.empty()) raise(PyExc_ValueError, why);
  return settings;
}

// (playout_cap, fast_sims, forced_playouts, fpu_reduction or None); checked
// with the config and search once the run is made.
SearchLevers read_levers(PyObject* levers) {
  if (!PyTuple_Check(levers) || PyTuple_GET_SIZE(levers) != 4) {
    raise(PyExc_TypeError,
          "levers must be a tuple (playout_cap, fast_sims, forced_playouts, fpu_reduction)");
  }
  SearchLevers settings;
  settings.playout_cap = read_f32(PyTuple_GET_ITEM(levers, 0), "playout_cap");
  settings.fast_sims = static_cast<std::uint32_t>(
      read_count(PyTuple_GET_ITEM(levers, 1), "fast_sims", 0, 4294967295ULL));
  settings.forced_k = read_f32(PyTuple_GET_ITEM(levers, 2), "forced_playouts");
  PyObject* fpu = PyTuple_GET_ITEM(levers, 3);
  settings.fpu = fpu != Py_None;
  if (settings.fpu) settings.fpu_reduction = read_f32(fpu, "fpu_reduction");
  return settings;
}

void start_games(SelfPlayRun& run, const std::vector<std::int64_t>& ids) {
  try {
    run.start(ids);
  } catch (const RuntimeFailure& refused) {
    raise(PyExc_ValueError, refused.what());
  }
}

int run_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> int {
        static const char* keywords[] = {"settings", "ids",    "threads", "cache",         "seed",
                                         "search",   "gumbel", "levers",  "search_values", nullptr};
        PyObject* settings = nullptr;
        PyObject* ids = nullptr;
        PyObject* threads = nullptr;
        PyObject* cache = nullptr;
        PyObject* seed = Py_None;
        PyObject* search = nullptr;
        PyObject* gumbel = nullptr;
        PyObject* levers = nullptr;
        int search_values = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO$OOOp", const_cast<char**>(keywords),
                                         &settings, &ids, &threads, &cache, &seed, &search, &gumbel,
                                         &levers, &search_values)) {
          return -1;
        }
        RunObject* object = as_object<SelfPlayRun>(self);
        if (object->driver != nullptr) {
          raise(PyExc_RuntimeError, "SelfPlay is initialised already");
        }
        const Config config = read_settings(settings);
        RunOptions options;
        options.threads =
            threads == nullptr ? 1 : static_cast<unsigned>(read_count(threads, "threads", 1, 256));
        options.cache_entries =
            cache == nullptr ? 0
                             : static_cast<std::size_t>(read_count(cache, "cache", 0, 1ULL << 32));
        if (seed != Py_None) {
          if (!PyLong_Check(seed)) raise(PyExc_TypeError, "seed must be None or an int");
          const unsigned long long value = PyLong_AsUnsignedLongLong(seed);
          if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            raise(PyExc_ValueError, "seed must be from 0 to 2**64 - 1");
          }
          options.seed = value;
        }
        if (search != nullptr) options.search = read_search(search);
        if (gumbel != nullptr) options.gumbel = read_gumbel(gumbel);
        if (levers != nullptr) {
          options.levers = read_levers(levers);
          if (std::string why = check_levers(options.levers, config, options.search);
              !why.empty()) {
            raise(PyExc_ValueError, why);
          }
        }
        options.search_values = search_values != 0;
        const std::vector<std::int64_t> game_ids = read_ids(ids);
        auto run = std::make_unique<SelfPlayRun>(config, options);
        start_games(*run, game_ids);
        object->driver = run.release();
        return 0;
      },
      -1);
}

void run_dealloc(PyObject* self) {
  RunObject* object = as_object<SelfPlayRun>(self);
  // The helper threads are idle between calls: joining them waits for
  // nothing, and none of them needs the interpreter lock.
  delete std::exchange(object->driver, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* run_positions(PyObject* self, PyObject*) {
  return driver_positions<SelfPlayRun>(self);
}

PyObject* run_answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return driver_answer<SelfPlayRun>(self, args, nargs);
}

PyObject* run_done(PyObject* self, PyObject*) {
  return driver_done<SelfPlayRun>(self);
}

Ref int_pair(long long first, long long second) {
  Ref a = check(PyLong_FromLongLong(first));
  Ref b = check(PyLong_FromLongLong(second));
  return check(PyTuple_Pack(2, a.get(), b.get()));
}

// (id, (history, search_policies, payoff)), as a single game's record; with
// the playout cap on, (id, (history, search_policies, payoff, targets)),
// targets a bytes object of one 1 (a policy target) or 0 per move. With
// search values, (id, (history, search_policies, payoff, targets or None,
// values)), values a bytes object of four native float32 per move
// (FinishedGame::search_values).
Ref record(const FinishedGame& game) {
  Ref history = check(PyList_New(static_cast<Py_ssize_t>(game.history.size())));
  for (std::size_t i = 0; i < game.history.size(); ++i) {
    PyList_SET_ITEM(history.get(), static_cast<Py_ssize_t>(i),
                    int_pair(game.history[i].player, game.history[i].tile).release());
  }
  Ref policies = check(PyList_New(static_cast<Py_ssize_t>(game.search_policies.size())));
  for (std::size_t i = 0; i < game.search_policies.size(); ++i) {
    const auto& policy = game.search_policies[i];
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(policy.size())));
    for (std::size_t j = 0; j < policy.size(); ++j) {
      Ref tile = check(PyLong_FromLong(policy[j].tile));
      Ref fraction = check(PyFloat_FromDouble(static_cast<double>(policy[j].fraction)));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j),
                      check(PyTuple_Pack(2, tile.get(), fraction.get())).release());
    }
    PyList_SET_ITEM(policies.get(), static_cast<Py_ssize_t>(i), list.release());
  }
  Ref payoff = check(PyList_New(4));
  for (Py_ssize_t p = 0; p < 4; ++p) {
    PyList_SET_ITEM(payoff.get(), p,
                    check(PyFloat_FromDouble(static_cast<double>(game.payoff[p]))).release());
  }
  Ref data = [&] {
    Ref targets =
        game.targets.empty()
            ? Ref::borrow(Py_None)
            : check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(game.targets.data()),
                                              static_cast<Py_ssize_t>(game.targets.size())));
    if (!game.search_values.empty()) {
      Ref values = check(PyBytes_FromStringAndSize(
          reinterpret_cast<const char*>(game.search_values.data()),
          static_cast<Py_ssize_t>(game.search_values.size() * sizeof(game.search_values[0]))));
      return check(PyTuple_Pack(5, history.get(), policies.get(), payoff.get(), targets.get(),
                                values.get()));
    }
    if (game.targets.empty()) {
      return check(PyTuple_Pack(3, history.get(), policies.get(), payoff.get()));
    }
    return check(PyTuple_Pack(4, history.get(), policies.get(), payoff.get(), targets.get()));
  }();
  Ref id = check(PyLong_FromLongLong(game.id));
  return check(PyTuple_Pack(2, id.get(), data.get()));
}

PyObject* run_finished(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SelfPlayRun& run = usable<SelfPlayRun>(self);
    // Built whole before the run lets go of the games: a failure keeps them.
    const std::vector<FinishedGame>& games = run.finished();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(games.size())));
    for (std::size_t i = 0; i < games.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record(games[i]).release());
    }
    run.drop_finished(games.size());
    return list.release();
  });
}

PyObject* run_start(PyObject* self, PyObject* ids) {
  return guarded([&]() -> PyObject* {
    SelfPlayRun& run = usable<SelfPlayRun>(self);
    start_games(run, read_ids(ids));
    Py_RETURN_NONE;
  });
}

PyObject* run_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SelfPlayRun& run = usable<SelfPlayRun>(self);
    const RunStats stats = run.stats();
    Ref dict = check(PyDict_New());
    const bool ok = set_count(dict.get(), "leaves", stats.leaves) &&
                    set_count(dict.get(), "cache_hits", stats.cache_hits) &&
                    set_count(dict.get(), "cache_misses", stats.leaves - stats.cache_hits) &&
                    set_count(dict.get(), "network_rows", stats.network_rows) &&
                    set_count(dict.get(), "simulations", stats.simulations) &&
                    set_count(dict.get(), "moves", stats.moves) &&
                    set_count(dict.get(), "games_started", stats.games_started) &&
                    set_count(dict.get(), "games_finished", stats.games_finished) &&
                    set_count(dict.get(), "rounds", stats.rounds) &&
                    set_count(dict.get(), "running", run.running()) &&
                    set_count(dict.get(), "cache_entries", run.cache_size()) &&
                    set_count(dict.get(), "cache_capacity", run.cache_capacity());
    if (!ok) throw PythonRaised{};
    return dict.release();
  });
}

PyMethodDef g_run_methods[] = {
    {"positions", method(&run_positions), METH_NOARGS,
     "The positions of the games waiting for the network, one row each."},
    {"answer", method(&run_answer), METH_FASTCALL,
     "answer(policy_logits, value_logits): the network's answer for the last positions()."},
    {"done", method(&run_done), METH_NOARGS, "Whether every game started has finished."},
    {"finished", method(&run_finished), METH_NOARGS,
     "The records of the games finished since the last call, in the order they finished."},
    {"start", method(&run_start), METH_O, "start(ids): starts one game per new id."},
    {"stats", method(&run_stats), METH_NOARGS, "The run's counters, as a dict."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_run_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&run_dealloc)},
    {Py_tp_init, reinterpret_cast<void*>(&run_init)},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_methods, g_run_methods},
    {Py_tp_doc, const_cast<char*>("SelfPlay(settings, ids, threads=1, cache=0, seed=None, *, "
                                  "search='puct', gumbel=(16, 50.0, 0.1), "
                                  "levers=(1.0, 0, 0.0, None))\n--\n\n"
                                  "Training games played at once, their leaves evaluated in "
                                  "batches.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec g_run_spec = {
    "korvex._batched.SelfPlay", sizeof(RunObject), 0, Py_TPFLAGS_DEFAULT, g_run_slots,
};

}  // namespace korvex::batched::python
