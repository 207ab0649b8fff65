// SHMClient: the Python face of the shared-memory database reader. Arguments and the
// where_clause are converted during the call; the reading runs on the runtime (queries on its
// blocking pool) and only the finished JSON values meet the interpreter.
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/runtime.hpp"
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

// Python-side layout: the standard object header followed by one shared_ptr to the reader. shm_new
// places the pointer through alloc_holding and shm_dealloc releases it through dealloc_holding, so
// the reader held here lives as long as the Python object.
struct ShmClientObject {
  PyObject_HEAD
  std::shared_ptr<shm::ShmReader> reader;
};

// Returns a copy of the shared_ptr, not a reference. Each body coroutine or query lambda therefore
// owns the reader while its work runs on a runtime thread, even if the SHMClient is freed
// meanwhile.
std::shared_ptr<shm::ShmReader> reader_of(PyObject* self) {
  return reinterpret_cast<ShmClientObject*>(self)->reader;
}

// Used by every body: an error Result becomes outcome_error, and a value is moved into on_value,
// which chooses how it reaches Python (an int, JSON or None).
template <class T, class F>
OutcomePtr outcome_of(Result<T> r, F on_value) {
  if (!r) return outcome_error(std::move(r).error());
  return on_value(std::move(*r));
}

// The single argument, shm_name, may be given by position or by keyword. A non-str raises through
// arg_str before anything is allocated.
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

// <quvo_client_linux.SHMClient 'name' generation=7>: the generation last read, None before.
PyObject* shm_repr(PyObject* self) noexcept {
  QUVO_PY_GUARD_BEGIN
  auto reader = reader_of(self);
  // The str is built from data() and size(), so the name need not be NUL-terminated; %R then
  // prints it with quotes.
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(reader->name().data(), static_cast<Py_ssize_t>(reader->name().size())));
  if (!name) return nullptr;
  // Reads only cached_generation's optional and makes no call to shm::generation. A held value
  // prints as an unsigned decimal and an empty one as None.
  if (auto g = reader->cached_generation())
    return PyUnicode_FromFormat("<quvo_client_linux.SHMClient %R generation=%llu>", name.get(),
                                static_cast<unsigned long long>(*g));
  return PyUnicode_FromFormat("<quvo_client_linux.SHMClient %R generation=None>", name.get());
  QUVO_PY_GUARD_END(nullptr)
}

// --- metadata, on runtime worker threads ----------------------------------------------------

Work generation_body(std::shared_ptr<shm::ShmReader> r) {
  // The coroutine frame owns its shared_ptr copy. The uint64 result becomes a Python int through
  // outcome_int.
  co_return outcome_of(shm::generation(*r), [](std::uint64_t g) { return outcome_int(g); });
}

// Every metadata method has this shape. Arguments are checked on the calling thread with the
// interpreter lock held. Then a body coroutine holding copies of everything it needs goes to
// submit_quick, whose result is returned to Python unchanged.
PyObject* generation(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return submit_quick(generation_body(reader_of(self)));
  QUVO_PY_GUARD_END(nullptr)
}

Work collections_body(std::shared_ptr<shm::ShmReader> r) {
  // Names are moved into a JSON array in the order shm::collections returns them; reserve sizes it
  // once.
  co_return outcome_of(shm::collections(*r), [](std::vector<std::string> names) {
    json::Array list;
    list.reserve(names.size());
    for (auto& n : names) list.emplace_back(std::move(n));
    return outcome_json(json::Value(std::move(list)));
  });
}

PyObject* collections(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return submit_quick(collections_body(reader_of(self)));
  QUVO_PY_GUARD_END(nullptr)
}

Work version_body(std::shared_ptr<shm::ShmReader> r) {
  co_return outcome_of(shm::version(*r), [](std::string v) { return outcome_json(json::Value(std::move(v))); });
}

PyObject* version(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return submit_quick(version_body(reader_of(self)));
  QUVO_PY_GUARD_END(nullptr)
}

// collection is taken by value because the caller's string is moved in and the frame outlives the
// call. An absent index field becomes None, not an empty string.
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
  // The conversion happens before submission, so a non-str collection raises at the call and no
  // work is queued.
  if (!arg_str(a[0], "collection", collection)) return nullptr;
  return submit_quick(index_field_body(reader_of(self), std::move(collection)));
  QUVO_PY_GUARD_END(nullptr)
}

Work find_by_id_body(std::shared_ptr<shm::ShmReader> r, std::string collection, std::int64_t id) {
  // A missing id yields None rather than an error; only a failed Result raises.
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
  // id goes through arg_i64, so anything it cannot read as a signed 64-bit integer fails here with
  // the error arg_i64 sets.
  if (!arg_i64(a[1], "id", id)) return nullptr;
  return submit_quick(find_by_id_body(reader_of(self), std::move(collection), id));
  QUVO_PY_GUARD_END(nullptr)
}

// --- queries, on the blocking pool ----------------------------------------------------------

// Converts the where_clause (None or str) during the call: a malformed one raises ValueError
// before any awaitable exists.
bool convert_where(PyObject* o, shm::WhereClause& out) {
  std::optional<std::string> text;
  // When arg_opt_str leaves text empty, the function returns true with out untouched, so the
  // request keeps its default WhereClause. A non-str fails inside arg_opt_str.
  if (!arg_opt_str(o, "where_clause", text)) return false;
  if (!text) return true;
  auto parsed = shm::parse_where_clause(*text);
  if (!parsed) {
    // The parse error is raised through set_client_error, and the caller then returns nullptr with
    // that exception set.
    set_client_error(parsed.error());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

bool convert_shaping(PyObject* select, PyObject* return_field, shm::QueryRequest& q) {
  // An omitted slot arrives as nullptr, and both that and None leave q.select empty. Otherwise
  // emplace creates the vector that arg_str_list fills. On failure the caller drops q, so a
  // half-filled select never reaches a query.
  if (select && select != Py_None && !arg_str_list(select, "select", q.select.emplace())) return false;
  return arg_opt_str(return_field, "return_field", q.return_field);
}

PyObject* submit_query(PyObject* self, shm::QueryRequest q, bool single) {
  // The request is moved once into a shared_ptr and captured together with a reader copy and the
  // single flag. The lambda runs on the blocking pool and returns an OutcomePtr.
  auto request = std::make_shared<shm::QueryRequest>(std::move(q));
  return submit_blocking([reader = reader_of(self), request, single]() -> OutcomePtr {
    // A long scan shares its work with the pool's free threads only, within its cap.
    return outcome_of(shm::run_query(*reader, *request, &rt::current()->blocking()), [single](json::Array rows) {
      // With single set, an empty result is None and otherwise only the first row is returned.
      // find_one's limit of 1 means there is at most one row.
      if (single) return rows.empty() ? outcome_none() : outcome_json(std::move(rows.front()));
      return outcome_json(json::Value(std::move(rows)));
    });
  });
}

// Six names, of which only collection is required. Omitted optional slots come back as nullptr,
// which the conversions below check.
const ArgMatcher kQuery("query", {"collection", "where_clause", "limit", "offset", "select", "return_field"}, 1);
PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[6];
  if (!kQuery.match(args, nargs, kwnames, a)) return nullptr;
  shm::QueryRequest q;
  if (!arg_str(a[0], "collection", q.collection)) return nullptr;
  if (!convert_where(a[1], q.where)) return nullptr;
  // limit left out or None keeps q.limit empty, which the docstring calls all. Any other value is
  // read into the freshly engaged optional.
  if (a[2] && a[2] != Py_None && !arg_u64(a[2], "limit", q.limit.emplace())) return nullptr;
  // offset has no None case: an omitted slot keeps QueryRequest's default, and any given value
  // goes to arg_u64.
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
  // Set after the shaping, so run_query is asked for at most one match; single=true then unwraps
  // the list.
  q.limit = 1;
  return submit_query(self, std::move(q), true);
  QUVO_PY_GUARD_END(nullptr)
}

// The "name($self, ...)\n--\n\n" prefix on each docstring is CPython's text-signature form, which
// inspect.signature reads. The fastcall entries take keywords too, through METH_KEYWORDS.
PyMethodDef g_methods[] = {
    {"generation", generation, METH_NOARGS,
     "generation($self)\n--\n\n"
     "The generation the producer publishes at the time of the call (read from the control\n"
     "segment)."},
    {"collections", collections, METH_NOARGS,
     "collections($self)\n--\n\n"
     "The names of the database's collections, in the document's order."},
    {"index_field", QUVO_FASTCALL(index_field), METH_FASTCALL | METH_KEYWORDS,
     "index_field($self, collection)\n--\n\nField the collection is indexed by, or None."},
    {"version", version, METH_NOARGS, "version($self)\n--\n\nThe database's version text."},
    {"query", QUVO_FASTCALL(query), METH_FASTCALL | METH_KEYWORDS,
     "query($self, collection, where_clause=None, limit=None, offset=0, select=None, return_field=None)\n--\n\n"
     "The records of `collection` that match `where_clause`, in stored order, as a list:\n"
     "    await client.query(\"buildings\", '{\"group\":\"Tower\"}', 100)\n"
     "    await client.query('buildings', '{\"level\": {\"$gte\": 3}}')  # every match\n"
     "\n"
     "where_clause: JSON text of one object, {field: condition, ...}; every field must hold.\n"
     "    A condition is a value (equality) or an object of operators, all of which must hold:\n"
     "    $eq, $ne (equal or not, no number/text coercion), $in (a list; equal to one, or the same\n"
     "    text form), $gt, $gte, $lt, $lte (numbers; numeric text in records counts),\n"
     "    $contains, $startswith, $endswith (case-insensitive text). An unknown operator never\n"
     "    holds. Malformed JSON raises ValueError at the call.\n"
     "limit: at most this many (None: all); offset: matches skipped first.\n"
     "select: dotted field paths to keep of each record; return_field: one field's value\n"
     "    instead of the record."},
    {"find_one", QUVO_FASTCALL(find_one), METH_FASTCALL | METH_KEYWORDS,
     "find_one($self, collection, where_clause=None, select=None, return_field=None)\n--\n\n"
     "The first record query() would return, or None."},
    {"find_by_id", QUVO_FASTCALL(find_by_id), METH_FASTCALL | METH_KEYWORDS,
     "find_by_id($self, collection, id)\n--\n\n"
     "O(log n) lookup through the producer's index. None if not found."},
    {nullptr, nullptr, 0, nullptr},
};

const char kClassDoc[] =
    "SHMClient(shm_name)\n--\n\n"
    "A read-only view of the game database another local process publishes in POSIX shared\n"
    "memory as `shm_name` (segments '<shm_name>_control' and '<shm_name>_<generation>'), read in\n"
    "place without copying. Construction touches no shared memory: a missing database fails at\n"
    "the first call (RuntimeError). Every call reads the current generation; queries run on the\n"
    "runtime's blocking pool.";

}  // namespace

// Builds a heap type bound to module from static slots and spec. With Py_TPFLAGS_IMMUTABLETYPE its
// attributes cannot be set from Python, and without Py_TPFLAGS_BASETYPE it cannot be subclassed.
int add_shm_client_type(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(shm_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(shm_dealloc)},
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_repr, reinterpret_cast<void*>(shm_repr)},
      {Py_tp_methods, g_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quvo_client_linux.SHMClient", sizeof(ShmClientObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  // Ref owns the new type and drops this function's reference on return. A nullptr from
  // PyType_FromModuleAndSpec gives -1 with that call's exception set.
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  return type ? add_public(module, "SHMClient", type.get()) : -1;
}

}  // namespace quvo::py
