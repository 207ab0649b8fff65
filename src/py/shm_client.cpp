// SHMClient: the Python face of the shared-memory database reader. Arguments and the
// where_clause are converted during the call; the reading runs on the runtime (queries on its
// blocking pool) and only the finished JSON values meet the interpreter.
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/shm/query.hpp"
#include "core/shm/reader.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/holder.hpp"
#include "py/module.hpp"
#include "py/ref.hpp"

namespace quvo::py {
namespace {

struct ShmClientObject {
  PyObject_HEAD
  std::shared_ptr<shm::ShmReader> reader;
};

std::shared_ptr<shm::ShmReader> reader_of(PyObject* self) {
  return reinterpret_cast<ShmClientObject*>(self)->reader;
}

template <class T, class F>
OutcomePtr outcome_of(Result<T> r, F on_value) {
  if (!r) return outcome_error(std::move(r).error());
  return on_value(std::move(*r));
}

PyObject* shm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  QUVO_PY_GUARD_BEGIN
  static const ArgMatcher kCtor("SHMClient", {"shm_name"}, 1);
  PyObject* a[1];
  if (!kCtor.match(args, kwargs, a)) return nullptr;
  std::string name;
  if (!arg_str(a[0], "shm_name", name)) return nullptr;
  auto reader = shm::reader_for(name);  // registers the name; touches no shared memory
  return alloc_holding(type, &ShmClientObject::reader, std::move(reader));
  QUVO_PY_GUARD_END(nullptr)
}

void shm_dealloc(PyObject* self) noexcept { dealloc_holding(self, &ShmClientObject::reader); }

// --- metadata, on runtime worker threads ----------------------------------------------------

Work generation_body(std::shared_ptr<shm::ShmReader> r) {
  co_return outcome_of(shm::generation(*r), [](std::uint64_t g) { return outcome_int(g); });
}

PyObject* generation(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return submit(generation_body(reader_of(self)));
  QUVO_PY_GUARD_END(nullptr)
}

Work collections_body(std::shared_ptr<shm::ShmReader> r) {
  co_return outcome_of(shm::collections(*r), [](std::vector<std::string> names) {
    json::Array list;
    list.reserve(names.size());
    for (auto& n : names) list.emplace_back(std::move(n));
    return outcome_json(json::Value(std::move(list)));
  });
}

PyObject* collections(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return submit(collections_body(reader_of(self)));
  QUVO_PY_GUARD_END(nullptr)
}

Work version_body(std::shared_ptr<shm::ShmReader> r) {
  co_return outcome_of(shm::version(*r), [](std::string v) { return outcome_json(json::Value(std::move(v))); });
}

PyObject* version(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return submit(version_body(reader_of(self)));
  QUVO_PY_GUARD_END(nullptr)
}

Work index_field_body(std::shared_ptr<shm::ShmReader> r, std::string collection) {
  co_return outcome_of(shm::index_field(*r, collection), [](std::optional<std::string> field) {
    return field ? outcome_json(json::Value(std::move(*field))) : outcome_none();
  });
}

const ArgMatcher kIndexField("index_field", {"collection"}, 1);
PyObject* index_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!kIndexField.match(args, nargs, kwnames, a)) return nullptr;
  std::string collection;
  if (!arg_str(a[0], "collection", collection)) return nullptr;
  return submit(index_field_body(reader_of(self), std::move(collection)));
  QUVO_PY_GUARD_END(nullptr)
}

Work find_by_id_body(std::shared_ptr<shm::ShmReader> r, std::string collection, std::int64_t id) {
  co_return outcome_of(shm::find_by_id(*r, collection, id), [](std::optional<json::Value> record) {
    return record ? outcome_json(std::move(*record)) : outcome_none();
  });
}

const ArgMatcher kFindById("find_by_id", {"collection", "id"}, 2);
PyObject* find_by_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!kFindById.match(args, nargs, kwnames, a)) return nullptr;
  std::string collection;
  std::int64_t id = 0;
  if (!arg_str(a[0], "collection", collection)) return nullptr;
  if (!arg_i64(a[1], "id", id)) return nullptr;
  return submit(find_by_id_body(reader_of(self), std::move(collection), id));
  QUVO_PY_GUARD_END(nullptr)
}

// --- queries, on the blocking pool ----------------------------------------------------------

// Converts the where_clause (None or str) during the call: a malformed one raises ValueError
// before any awaitable exists.
bool convert_where(PyObject* o, shm::WhereClause& out) {
  std::optional<std::string> text;
  if (!arg_opt_str(o, "where_clause", text)) return false;
  if (!text) return true;
  auto parsed = shm::parse_where_clause(*text);
  if (!parsed) {
    set_client_error(parsed.error());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

bool convert_shaping(PyObject* select, PyObject* return_field, shm::QueryRequest& q) {
  if (select && select != Py_None && !arg_str_list(select, "select", q.select.emplace())) return false;
  return arg_opt_str(return_field, "return_field", q.return_field);
}

PyObject* submit_query(PyObject* self, shm::QueryRequest q, bool single) {
  auto request = std::make_shared<shm::QueryRequest>(std::move(q));
  return submit_blocking([reader = reader_of(self), request, single]() -> OutcomePtr {
    return outcome_of(shm::run_query(*reader, *request), [single](json::Array rows) {
      if (single) return rows.empty() ? outcome_none() : outcome_json(std::move(rows.front()));
      return outcome_json(json::Value(std::move(rows)));
    });
  });
}

const ArgMatcher kQuery("query", {"collection", "where_clause", "limit", "offset", "select", "return_field"}, 1);
PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[6];
  if (!kQuery.match(args, nargs, kwnames, a)) return nullptr;
  shm::QueryRequest q;
  if (!arg_str(a[0], "collection", q.collection)) return nullptr;
  if (!convert_where(a[1], q.where)) return nullptr;
  if (a[2] && a[2] != Py_None && !arg_u64(a[2], "limit", q.limit.emplace())) return nullptr;
  if (a[3] && !arg_u64(a[3], "offset", q.offset)) return nullptr;
  if (!convert_shaping(a[4], a[5], q)) return nullptr;
  return submit_query(self, std::move(q), false);
  QUVO_PY_GUARD_END(nullptr)
}

const ArgMatcher kFindOne("find_one", {"collection", "where_clause", "select", "return_field"}, 1);
PyObject* find_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[4];
  if (!kFindOne.match(args, nargs, kwnames, a)) return nullptr;
  shm::QueryRequest q;
  if (!arg_str(a[0], "collection", q.collection)) return nullptr;
  if (!convert_where(a[1], q.where)) return nullptr;
  if (!convert_shaping(a[2], a[3], q)) return nullptr;
  q.limit = 1;
  return submit_query(self, std::move(q), true);
  QUVO_PY_GUARD_END(nullptr)
}

PyMethodDef g_methods[] = {
    {"generation", generation, METH_NOARGS, "generation($self)\n--\n\n"},
    {"collections", collections, METH_NOARGS, "collections($self)\n--\n\n"},
    {"index_field", QUVO_FASTCALL(index_field), METH_FASTCALL | METH_KEYWORDS,
     "index_field($self, collection)\n--\n\nField the collection is indexed by, or None."},
    {"version", version, METH_NOARGS, "version($self)\n--\n\n"},
    {"query", QUVO_FASTCALL(query), METH_FASTCALL | METH_KEYWORDS,
     "query($self, collection, where_clause=None, limit=None, offset=0, select=None, return_field=None)\n--\n\n"
     "await client.query(\"buildings\", '{\"group\":\"Tower\"}', 100)\n\n"
     "`limit=None` now means ALL matches (it used to silently mean 100)."},
    {"find_one", QUVO_FASTCALL(find_one), METH_FASTCALL | METH_KEYWORDS,
     "find_one($self, collection, where_clause=None, select=None, return_field=None)\n--\n\n"},
    {"find_by_id", QUVO_FASTCALL(find_by_id), METH_FASTCALL | METH_KEYWORDS,
     "find_by_id($self, collection, id)\n--\n\nO(log n) lookup through the producer's index. None if not found."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_shm_client_type(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(shm_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(shm_dealloc)},
      {Py_tp_doc, const_cast<char*>("SHMClient(shm_name)\n--\n\n")},
      {Py_tp_methods, g_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quvo_client_linux.SHMClient", sizeof(ShmClientObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  return type ? add_public(module, "SHMClient", type.get()) : -1;
}

}  // namespace quvo::py
