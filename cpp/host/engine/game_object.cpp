#include "host/engine/game_object.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "game/error.hpp"
#include "host/common/ref.hpp"
#include "host/engine/convert.hpp"
#include "host/engine/observe.hpp"

namespace korvex::host {
namespace {

using korvex::py::Ref;

// The type, created once by add_game_type and kept for the life of the process.
PyTypeObject* game_type = nullptr;

korvex::Game& game(PyObject* self) {
  return *reinterpret_cast<GameObject*>(self)->game;
}

// A new instance of type holding `value` (moved in).
PyObject* wrap(PyTypeObject* type, korvex::Game&& value) {
  Ref object(type->tp_alloc(type, 0));
  if (!object) return nullptr;
  reinterpret_cast<GameObject*>(object.get())->game = new korvex::Game(std::move(value));
  return object.release();
}

// Reads a tile for a game: a strict integer (TypeError "tile must be an
// integer, got <type>"); every tile that is not legal, off the board and
// beyond 64 bits included, raises ValueError with the engine's own text,
// naming the tile as given. With move >= 0 the message starts "move <move>: ".
bool read_tile(const korvex::Game& g, PyObject* value, Py_ssize_t move, std::uint32_t& tile) {
  if (PyBool_Check(value) || !PyIndex_Check(value)) {
    if (move >= 0) {
      PyErr_Format(PyExc_TypeError, "move %zd: tile must be an integer, got %.100s", move,
                   Py_TYPE(value)->tp_name);
    } else {
      PyErr_Format(PyExc_TypeError, "tile must be an integer, got %.100s", Py_TYPE(value)->tp_name);
    }
    return false;
  }
  Ref number(PyNumber_Index(value));
  if (!number) return false;
  int overflow = 0;
  const long long raw = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (raw == -1 && PyErr_Occurred()) return false;
  if (overflow || raw < 0 || raw >= static_cast<long long>(g.board.tile_count()) ||
      !g.is_legal(static_cast<std::uint32_t>(raw))) {
    if (move >= 0) {
      PyErr_Format(PyExc_ValueError, "move %zd: Invalid move - Player %u, Tile %S", move,
                   g.current_player, number.get());
    } else {
      PyErr_Format(PyExc_ValueError, "Invalid move - Player %u, Tile %S", g.current_player,
                   number.get());
    }
    return false;
  }
  tile = static_cast<std::uint32_t>(raw);
  return true;
}

// Applies a tile read and checked by read_tile; the engine must accept it.
void apply_checked(korvex::Game& g, std::uint32_t tile) {
  if (auto failure = g.apply(tile)) throw EngineError(*failure);
}

PyObject* game_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"dim", nullptr};
  PyObject* dim_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Game", const_cast<char**>(keywords),
                                   &dim_obj)) {
    return nullptr;
  }
  unsigned dim = 20;
  if (dim_obj && !read_dim(dim_obj, dim)) return nullptr;
  return guarded([&] { return wrap(type, korvex::Game::reset(dim)); });
}

void game_dealloc(PyObject* self) {
  delete reinterpret_cast<GameObject*>(self)->game;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* get_dim(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(game(self).dim());
}

PyObject* get_current_player(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(game(self).current_player);
}

PyObject* get_history(PyObject* self, void*) {
  const auto& history = game(self).history;
  Ref list(PyList_New(static_cast<Py_ssize_t>(history.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < history.size(); ++i) {
    PyObject* pair = Py_BuildValue("(ii)", history[i].player, history[i].tile);
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* get_finished(PyObject* self, void*) {
  const auto& f = game(self).finished;
  return Py_BuildValue("(NNNN)", PyBool_FromLong(f[0]), PyBool_FromLong(f[1]),
                       PyBool_FromLong(f[2]), PyBool_FromLong(f[3]));
}

PyObject* get_turn_tiles(PyObject* self, void*) {
  const korvex::Game& g = game(self);
  Ref list(PyList_New(static_cast<Py_ssize_t>(g.chosen_count)));
  if (!list) return nullptr;
  for (std::uint32_t i = 0; i < g.chosen_count; ++i) {
    PyObject* number = PyLong_FromUnsignedLong(g.chosen[i]);
    if (!number) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number);
  }
  return list.release();
}

PyObject* id_list(const std::vector<std::uint8_t>& ids) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* number = PyLong_FromUnsignedLong(ids[i]);
    if (!number) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number);
  }
  return list.release();
}

PyObject* pieces(PyObject* self, PyObject* player_obj) {
  long long player = 0;
  bool overflow = false;
  if (!read_integer_arg(player_obj, "player", player, overflow)) return nullptr;
  if (overflow || player < 0 || player > 3) {
    PyErr_Format(PyExc_ValueError, "player must be 0 to 3, got %S", player_obj);
    return nullptr;
  }
  return guarded(
      [&] { return id_list(game(self).board.get_pieces(static_cast<std::uint32_t>(player))); });
}

// Does placement a cover every tile of placement b, and more?
bool strictly_contains(const korvex::Placement& a, const korvex::Placement& b) {
  if (a.size <= b.size) return false;
  for (std::uint32_t i = 0; i < b.size; ++i) {
    bool found = false;
    for (std::uint32_t j = 0; j < a.size; ++j) found = found || a.tiles[j] == b.tiles[i];
    if (!found) return false;
  }
  return true;
}

PyObject* live_pieces(PyObject* self, PyObject*) {
  const korvex::Game& g = game(self);
  return guarded([&] {
    // A turn ends once nothing extends its tiles, so the piece it lays is a
    // live placement that no other live placement contains.
    const auto placements = g.tile_moves().placements;
    std::vector<std::vector<std::uint32_t>> by_tile(g.board.tile_count());
    for (std::uint32_t k = 0; k < placements.size(); ++k) {
      for (std::uint32_t i = 0; i < placements[k].size; ++i) {
        by_tile[placements[k].tiles[i]].push_back(k);
      }
    }
    // A placement's piece index is its rank in the mover's remaining list, which
    // stays as it was at the turn's start until the piece is complete.
    const auto remaining = g.board.get_pieces(g.current_player);
    std::vector<bool> live(korvex::kPieceCount, false);
    for (const auto& placement : placements) {
      if (placement.piece_index >= remaining.size()) continue;
      bool contained = false;
      for (const auto k : by_tile[placement.tiles[0]]) {
        if (strictly_contains(placements[k], placement)) {
          contained = true;
          break;
        }
      }
      if (!contained) live[remaining[placement.piece_index]] = true;
    }
    std::vector<std::uint8_t> ids;
    for (std::uint32_t id = 0; id < korvex::kPieceCount; ++id) {
      if (live[id]) ids.push_back(static_cast<std::uint8_t>(id));
    }
    return id_list(ids);
  });
}

PyObject* legal_tiles(PyObject* self, PyObject*) {
  const korvex::Game& g = game(self);
  Ref list(PyList_New(static_cast<Py_ssize_t>(g.legal_count)));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (std::uint32_t r = 0; r < g.dim(); ++r) {
    for (std::uint32_t bits = g.legal[r]; bits; bits &= bits - 1) {
      if (i >= static_cast<Py_ssize_t>(g.legal_count)) break;
      const auto tile = r * g.dim() + static_cast<std::uint32_t>(std::countr_zero(bits));
      PyObject* number = PyLong_FromUnsignedLong(tile);
      if (!number) return nullptr;
      PyList_SET_ITEM(list.get(), i++, number);
    }
  }
  // legal_count counts exactly the bits of legal; a list short of it would
  // hold empty slots.
  if (i != static_cast<Py_ssize_t>(g.legal_count)) {
    PyErr_SetString(PyExc_RuntimeError, "legal tile count out of step with the legal tiles");
    return nullptr;
  }
  return list.release();
}

PyObject* apply(PyObject* self, PyObject* tile_obj) {
  korvex::Game& g = game(self);
  std::uint32_t tile = 0;
  if (!read_tile(g, tile_obj, -1, tile)) return nullptr;
  return guarded([&] {
    apply_checked(g, tile);
    Py_RETURN_NONE;
  });
}

PyObject* is_terminal(PyObject* self, PyObject*) {
  return PyBool_FromLong(game(self).is_terminal());
}

PyObject* scores(PyObject* self, PyObject*) {
  const korvex::Game& g = game(self);
  const auto s = g.board.get_scores(g.last_piece_size);
  return Py_BuildValue("[iiii]", s[0], s[1], s[2], s[3]);
}

PyObject* payoff(PyObject* self, PyObject*) {
  const auto p = game(self).get_payoff();
  return Py_BuildValue("[dddd]", static_cast<double>(p[0]), static_cast<double>(p[1]),
                       static_cast<double>(p[2]), static_cast<double>(p[3]));
}

PyObject* state_bytes(PyObject* self, PyObject* rep_obj) {
  long long rep = 0;
  bool overflow = false;
  if (!read_integer_arg(rep_obj, "rep", rep, overflow)) return nullptr;
  if (overflow || (rep != 1 && rep != 2)) {
    PyErr_Format(PyExc_ValueError, "rep must be 1 or 2, got %S", rep_obj);
    return nullptr;
  }
  const korvex::Game& g = game(self);
  Ref out(PyByteArray_FromStringAndSize(nullptr, g.state_size()));
  if (!out) return nullptr;
  auto* bytes = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(out.get()));
  return guarded([&] {
    g.get_game_state(rep == 2, std::span(bytes, g.state_size()));
    return out.release();
  });
}

PyObject* board_bytes(PyObject* self, PyObject*) {
  const korvex::Board& board = game(self).board;
  const std::uint32_t n = board.tile_count();
  Ref out(PyByteArray_FromStringAndSize(nullptr, n));
  if (!out) return nullptr;
  char* bytes = PyByteArray_AS_STRING(out.get());
  std::memset(bytes, 0xff, n);
  for (std::uint32_t p = 0; p < 4; ++p) {
    for (std::uint32_t r = 0; r < board.dim; ++r) {
      for (std::uint32_t bits = board.own[p][r]; bits; bits &= bits - 1) {
        bytes[r * board.dim + static_cast<std::uint32_t>(std::countr_zero(bits))] =
            static_cast<char>(p);
      }
    }
  }
  return out.release();
}

PyObject* copy(PyObject* self, PyObject*) {
  return guarded([&] { return wrap(Py_TYPE(self), korvex::Game(game(self))); });
}

PyObject* replay(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"dim", "tiles", nullptr};
  PyObject* dim_obj = nullptr;
  PyObject* tiles_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:replay", const_cast<char**>(keywords),
                                   &dim_obj, &tiles_obj)) {
    return nullptr;
  }
  unsigned dim = 0;
  if (!read_dim(dim_obj, dim)) return nullptr;
  const Ref tiles = sequence_copy(tiles_obj, "tiles must be a sequence of integers");
  if (!tiles) return nullptr;
  return guarded([&]() -> PyObject* {
    korvex::Game g = korvex::Game::reset(dim);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tiles.get()); ++i) {
      std::uint32_t tile = 0;
      if (!read_tile(g, PyTuple_GET_ITEM(tiles.get(), i), i, tile)) return nullptr;
      apply_checked(g, tile);
    }
    return wrap(reinterpret_cast<PyTypeObject*>(cls), std::move(g));
  });
}

PyObject* str(PyObject* self) {
  return guarded([&] {
    const std::string text = game(self).board.board_text();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* repr(PyObject* self) {
  const korvex::Game& g = game(self);
  if (g.is_terminal()) {
    return PyUnicode_FromFormat("<%s dim=%u, %zu moves, over>", Py_TYPE(self)->tp_name, g.dim(),
                                g.history.size());
  }
  return PyUnicode_FromFormat("<%s dim=%u, %zu moves, player %u to move>", Py_TYPE(self)->tp_name,
                              g.dim(), g.history.size(), g.current_player);
}

PyGetSetDef getset[] = {
    {"dim", get_dim, nullptr, "The board side.", nullptr},
    {"current_player", get_current_player, nullptr,
     "The player to move (0 to 3); once the game is over, the last one who moved.", nullptr},
    {"history", get_history, nullptr,
     "The moves so far as a new list of (player, tile) pairs, in the order played.", nullptr},
    {"finished", get_finished, nullptr,
     "Which players are out (no legal placement left), as a tuple of four bools.", nullptr},
    {"turn_tiles", get_turn_tiles, nullptr,
     "The tiles the player to move has laid this turn, in order: its piece so far (a new "
     "list; empty at a turn's start and once the game is over).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"legal_tiles", legal_tiles, METH_NOARGS,
     "legal_tiles()\n--\n\nThe legal tiles of the player to move, ascending; empty once the game "
     "is over."},
    {"apply", apply, METH_O,
     "apply(tile)\n--\n\nPlays tile (row * dim + column) for the player to move. A tile that is "
     "not legal raises ValueError and changes nothing."},
    {"pieces", pieces, METH_O,
     "pieces(player)\n--\n\nThe ids (0 to 20) of the pieces player has not laid, ascending; a "
     "piece being laid counts until it is complete."},
    {"live_pieces", live_pieces, METH_NOARGS,
     "live_pieces()\n--\n\nThe ids of the pieces the turn's piece can still become, ascending: "
     "those with a legal placement that covers the turn's tiles and that no other legal "
     "placement contains. Empty once the game is over."},
    {"is_terminal", is_terminal, METH_NOARGS, "is_terminal()\n--\n\nIs the game over?"},
    {"scores", scores, METH_NOARGS, "scores()\n--\n\nThe four players' scores, as a list."},
    {"payoff", payoff, METH_NOARGS,
     "payoff()\n--\n\nThe four players' payoffs: the best scores share 1.0, the others get 0."},
    {"observe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(observe)), METH_FASTCALL,
     kObserveDoc},
    {"_state", state_bytes, METH_O,
     "_state(rep)\n--\n\nThe network input as a bytearray of 5*dim*dim 0/1 bytes: planes first "
     "for rep 1, channels last for rep 2."},
    {"_board", board_bytes, METH_NOARGS,
     "_board()\n--\n\nThe owner of every tile (0 to 3, 255 empty) as a bytearray."},
    {"copy", copy, METH_NOARGS, "copy()\n--\n\nAn independent copy of the game."},
    {"replay", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(replay)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "replay(dim, tiles)\n--\n\nA new game of side dim with tiles played in order. A tile that is "
     "not legal raises ValueError \"move <i>: ...\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Game(dim=20)\n--\n\nA game in progress on a board of side dim "
                                  "(5 to 32), player 0 to move.")},
    {Py_tp_new, reinterpret_cast<void*>(game_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(game_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(str)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "korvex._engine.Game", sizeof(GameObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots,
};

}  // namespace

bool add_game_type(PyObject* module) {
  return add_type(module, spec, game_type);
}

bool is_game(PyObject* object) {
  return game_type && PyObject_TypeCheck(object, game_type);
}

}  // namespace korvex::host
