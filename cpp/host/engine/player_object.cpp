#include "host/engine/player_object.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "game/game.hpp"
#include "game/players.hpp"
#include "game/random.hpp"
#include "host/common/ref.hpp"
#include "host/engine/convert.hpp"
#include "host/engine/game_object.hpp"
#include "host/engine/stop_object.hpp"
#include "search/uct.hpp"

namespace korvex::host {
namespace {

using korvex::py::Ref;

enum class Kind { kRandom, kGreedy, kMobility, kGreedyMobility, kUct };

constexpr const char* kKindNames[] = {"random", "greedy", "mobility", "greedy-mobility", "uct"};

// The most simulations a move a UCT player takes: far more than any match
// can afford, and few enough that a tree's node count fits its indices.
constexpr unsigned long long kMaxSimulations = 1'000'000;

struct PlayerObject {
  PyObject_HEAD Kind kind;
  korvex::Rng rng;
  korvex::UctSearch* uct;  // owned; only for kUct
  bool uct_busy;           // a choose() works on uct with the lock released
};

PlayerObject* player(PyObject* self) {
  return reinterpret_cast<PlayerObject*>(self);
}

PyObject* player_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"kind", "seed", "simulations", nullptr};
  const char* kind_name = nullptr;
  PyObject* seed_obj = nullptr;
  PyObject* simulations_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|$O:Player", const_cast<char**>(keywords),
                                   &kind_name, &seed_obj, &simulations_obj)) {
    return nullptr;
  }
  Kind kind = Kind::kRandom;
  bool known = false;
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (std::strcmp(kind_name, kKindNames[i]) == 0) {
      kind = static_cast<Kind>(i);
      known = true;
    }
  }
  if (!known) {
    PyErr_Format(
        PyExc_ValueError,
        "kind must be 'random', 'greedy', 'mobility', 'greedy-mobility' or 'uct', got '%s'",
        kind_name);
    return nullptr;
  }
  unsigned long long simulations = 0;
  if (kind == Kind::kUct) {
    if (simulations_obj == nullptr || PyBool_Check(simulations_obj) ||
        !PyLong_Check(simulations_obj)) {
      PyErr_SetString(PyExc_TypeError, "a uct player needs simulations, an integer");
      return nullptr;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(simulations_obj, &overflow);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || value < 1 || static_cast<unsigned long long>(value) > kMaxSimulations) {
      PyErr_Format(PyExc_ValueError, "simulations must be from 1 to %llu, got %S", kMaxSimulations,
                   simulations_obj);
      return nullptr;
    }
    simulations = static_cast<unsigned long long>(value);
  } else if (simulations_obj != nullptr) {
    PyErr_Format(PyExc_TypeError, "a %s player takes no simulations", kind_name);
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
  player(object.get())->uct = nullptr;
  player(object.get())->uct_busy = false;
  if (kind == Kind::kUct) {
    try {
      player(object.get())->uct = new korvex::UctSearch(static_cast<std::uint32_t>(simulations));
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
  }
  return object.release();
}

void player_dealloc(PyObject* self) {
  delete player(self)->uct;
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

// The UCT search a call works on with the lock released: the player's own
// tree, or, while another thread's call holds that one, a tree of the call's
// own. The player's tree is given back on destruction, which must happen
// with the lock held (uct_busy is guarded by it).
class BorrowedSearch {
 public:
  explicit BorrowedSearch(PlayerObject* p) : player_(p), search_(p->uct) {
    if (search_ == nullptr) return;
    if (p->uct_busy) {
      spare_ = std::make_unique<korvex::UctSearch>(search_->simulations());
      search_ = spare_.get();
    } else {
      p->uct_busy = true;
    }
  }
  BorrowedSearch(const BorrowedSearch&) = delete;
  BorrowedSearch& operator=(const BorrowedSearch&) = delete;
  ~BorrowedSearch() {
    if (search_ != nullptr && search_ == player_->uct) player_->uct_busy = false;
  }

  korvex::UctSearch* get() const { return search_; }

 private:
  PlayerObject* player_;
  korvex::UctSearch* search_;
  std::unique_ptr<korvex::UctSearch> spare_;
};

// Runs work() with the lock released and rethrows what it threw once the
// lock is held again.
template <typename Work>
void unlocked(Work&& work) {
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS;
  if (failure) std::rethrow_exception(failure);
}

PyObject* choose(PyObject* self, PyObject* games) {
  return guarded([&]() -> PyObject* {
    std::vector<korvex::Game> copies;
    if (!copy_games(games, copies)) return nullptr;
    std::vector<std::uint32_t> tiles(copies.size());
    korvex::Rng rng = player(self)->rng;
    PlayerObject* p = player(self);
    if (p->kind == Kind::kRandom) {
      for (std::size_t i = 0; i < copies.size(); ++i) tiles[i] = random_tile(copies[i], rng);
    } else {
      BorrowedSearch uct(p);
      unlocked([&] {
        for (std::size_t i = 0; i < copies.size(); ++i) {
          switch (p->kind) {
            case Kind::kGreedy:
              tiles[i] = greedy_tile(copies[i], rng);
              break;
            case Kind::kMobility:
              tiles[i] = mobility_tile(copies[i], rng);
              break;
            case Kind::kGreedyMobility:
              tiles[i] = greedy_mobility_tile(copies[i], rng);
              break;
            default:
              tiles[i] = uct.get()->choose(copies[i], rng);
          }
        }
      });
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

PyObject* search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"game", "stop", nullptr};
  PyObject* game = nullptr;
  PyObject* stop_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:search", const_cast<char**>(keywords), &game,
                                   &stop_obj)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    PlayerObject* p = player(self);
    if (p->kind != Kind::kUct) {
      PyErr_Format(PyExc_TypeError, "a %s player does not search",
                   kKindNames[static_cast<int>(p->kind)]);
      return nullptr;
    }
    if (!is_game(game)) {
      PyErr_Format(PyExc_TypeError, "game must be a Game, got %.100s", Py_TYPE(game)->tp_name);
      return nullptr;
    }
    if (game_of(game).is_terminal()) {
      PyErr_SetString(PyExc_ValueError, "the game is over");
      return nullptr;
    }
    const std::atomic<bool>* stop = nullptr;  // the args tuple keeps its object alive
    if (!stop_flag(stop_obj, stop)) return nullptr;
    const korvex::Game copy = game_of(game);
    korvex::Rng rng = p->rng;
    std::uint32_t tile = 0;
    std::vector<korvex::UctChoice> children;
    {
      BorrowedSearch uct(p);
      unlocked([&] {
        tile = uct.get()->choose(copy, rng, stop);
        children = uct.get()->root_children();
      });
    }
    p->rng = rng;
    Ref visits(PyList_New(static_cast<Py_ssize_t>(children.size())));
    if (!visits) return nullptr;
    for (std::size_t i = 0; i < children.size(); ++i) {
      PyObject* pair = Py_BuildValue("(kk)", static_cast<unsigned long>(children[i].tile),
                                     static_cast<unsigned long>(children[i].visits));
      if (!pair) return nullptr;
      PyList_SET_ITEM(visits.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return Py_BuildValue("(kO)", static_cast<unsigned long>(tile), visits.get());
  });
}

PyObject* get_kind(PyObject* self, void*) {
  return PyUnicode_FromString(kKindNames[static_cast<int>(player(self)->kind)]);
}

PyObject* get_simulations(PyObject* self, void*) {
  const korvex::UctSearch* uct = player(self)->uct;
  if (uct == nullptr) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(uct->simulations());
}

PyGetSetDef getset[] = {
    {"kind", get_kind, nullptr, "'random', 'greedy', 'mobility', 'greedy-mobility' or 'uct'.",
     nullptr},
    {"simulations", get_simulations, nullptr, "A uct player's simulations a move, else None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"choose", choose, METH_O,
     "choose(games)\n--\n\nOne tile for the player to move of each game (a sequence of Game "
     "objects, none of them over), as a list."},
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(search)),
     METH_VARARGS | METH_KEYWORDS,
     "search(game, *, stop=None)\n--\n\nA uct player's choice for game (not over) with what "
     "its search found: (tile, visits), visits the root's (tile, simulations through it) "
     "pairs, one per legal tile in tile order. With one legal tile: that tile and 0 "
     "simulations. A Stop set meanwhile ends the search early, with the tile of the "
     "simulations so far."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Player(kind, seed, *, simulations=None)\n--\n\nA native player, "
         "'random', 'greedy', 'mobility', 'greedy-mobility' or 'uct' (simulations a move, 1 to "
         "1000000), drawing from a generator seeded with seed.")},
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
