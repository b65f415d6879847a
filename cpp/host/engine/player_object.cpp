#include "host/engine/player_object.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "game/game.hpp"
#include "game/players.hpp"
#include "game/random.hpp"
#include "host/common/ref.hpp"
#include "host/engine/convert.hpp"
#include "host/engine/game_object.hpp"

namespace korvex::host {
namespace {

using korvex::py::Ref;

enum class Kind { kRandom, kGreedy };

struct PlayerObject {
  PyObject_HEAD Kind kind;
  korvex::Rng rng;
};

PlayerObject* player(PyObject* self) {
  return reinterpret_cast<PlayerObject*>(self);
}

PyObject* player_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"kind", "seed", nullptr};
  const char* kind_name = nullptr;
  PyObject* seed_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO:Player", const_cast<char**>(keywords),
                                   &kind_name, &seed_obj)) {
    return nullptr;
  }
  Kind kind;
  if (std::strcmp(kind_name, "random") == 0) {
    kind = Kind::kRandom;
  } else if (std::strcmp(kind_name, "greedy") == 0) {
    kind = Kind::kGreedy;
  } else {
    PyErr_Format(PyExc_ValueError, "kind must be 'random' or 'greedy', got '%s'", kind_name);
    return nullptr;
  }
  if (PyBool_Check(seed_obj) || !PyLong_Check(seed_obj)) {
    PyErr_Format(PyExc_TypeError, "seed must be an integer, got %.100s",
                 Py_TYPE(seed_obj)->tp_name);
    return nullptr;
  }
  const unsigned long long seed = PyLong_AsUnsignedLongLong(seed_obj);
  if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "seed must be between 0 and 2**64 - 1, got %S", seed_obj);
    return nullptr;
  }
  Ref object(type->tp_alloc(type, 0));
  if (!object) return nullptr;
  player(object.get())->kind = kind;
  player(object.get())->rng = korvex::Rng(seed);
  return object.release();
}

void player_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

// The engine games of `games`, copied; TypeError for an entry that is no Game,
// ValueError for one that is over.
bool copy_games(PyObject* games, std::vector<korvex::Game>& out) {
  const Ref items = sequence_copy(games, "games must be a sequence of Game objects");
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!is_game(item)) {
      PyErr_Format(PyExc_TypeError, "games[%zd] must be a Game, got %.100s", i,
                   Py_TYPE(item)->tp_name);
      return false;
    }
    if (game_of(item).is_terminal()) {
      PyErr_Format(PyExc_ValueError, "games[%zd] is over", i);
      return false;
    }
    out.push_back(game_of(item));
  }
  return true;
}

PyObject* choose(PyObject* self, PyObject* games) {
  return guarded([&]() -> PyObject* {
    std::vector<korvex::Game> copies;
    if (!copy_games(games, copies)) return nullptr;
    std::vector<std::uint32_t> tiles(copies.size());
    korvex::Rng rng = player(self)->rng;
    if (player(self)->kind == Kind::kRandom) {
      for (std::size_t i = 0; i < copies.size(); ++i) tiles[i] = random_tile(copies[i], rng);
    } else {
      std::exception_ptr failure;
      Py_BEGIN_ALLOW_THREADS;
      try {
        for (std::size_t i = 0; i < copies.size(); ++i) tiles[i] = greedy_tile(copies[i], rng);
      } catch (...) {
        failure = std::current_exception();
      }
      Py_END_ALLOW_THREADS;
      if (failure) std::rethrow_exception(failure);
    }
    player(self)->rng = rng;
    Ref list(PyList_New(static_cast<Py_ssize_t>(tiles.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      PyObject* tile = PyLong_FromUnsignedLong(tiles[i]);
      if (!tile) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tile);
    }
    return list.release();
  });
}

PyObject* get_kind(PyObject* self, void*) {
  return PyUnicode_FromString(player(self)->kind == Kind::kRandom ? "random" : "greedy");
}

PyGetSetDef getset[] = {
    {"kind", get_kind, nullptr, "'random' or 'greedy'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"choose", choose, METH_O,
     "choose(games)\n--\n\nOne tile for the player to move of each game (a sequence of Game "
     "objects, none of them over), as a list."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Player(kind, seed)\n--\n\nA baseline player, 'random' or "
                                  "'greedy', drawing from a generator seeded with seed.")},
    {Py_tp_new, reinterpret_cast<void*>(player_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(player_dealloc)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "korvex._engine.Player", sizeof(PlayerObject), 0, Py_TPFLAGS_DEFAULT, slots,
};

PyTypeObject* player_type = nullptr;

}  // namespace

bool add_player_type(PyObject* module) {
  return add_type(module, spec, player_type);
}

}  // namespace korvex::host
